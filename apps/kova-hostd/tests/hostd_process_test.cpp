// kova-hostd as a process: command lines to exit codes and exact output, the
// launchd job files against golden files, and the daemon run's start and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kova_test/child_env.hpp"

namespace {

const std::string kHostd = KOVA_HOSTD_PATH;
const std::filesystem::path kGolden = KOVA_HOSTD_GOLDEN;
const std::string kUsageTail = "\n\nUsage: kova-hostd [OPTIONS]\n\nFor more information, try '--help'.\n";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// A started kova-hostd with its standard output and error on pipes; ended by
// its pid when the test ends, also on failure.
class Hostd {
 public:
  explicit Hostd(const std::vector<std::string>& args, bool close_std = false) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv_s = {kHostd};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const kova_test::ChildEnv env({{"KOVA_LOG", "info"}}, {});
    pid_ = ::fork();
    if (pid_ == 0) {
      if (close_std) {
        ::close(0);
        ::close(1);
        ::close(2);
      } else {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
      }
      ::execve(kHostd.c_str(), argv.data(), env.envp());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Hostd() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads output until `want` shows on standard error or the process ends.
  bool wait_for_err(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (err.find(want) == std::string::npos) {
      if (!pump(deadline)) return err.find(want) != std::string::npos;
    }
    return true;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  Outcome finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pump(deadline)) {
    }
    int status = 0;
    // Output closed: the process is ending; bound the wait all the same.
    for (int i = 0; i < 600 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
    reaped_ = true;
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = out;
    o.err = err;
    return o;
  }

  std::string out, err;

 private:
  // One round of reading; false once both pipes are closed or time is up.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int open = (out_open_ ? 1 : 0) + (err_open_ ? 1 : 0);
    if (open == 0 || std::chrono::steady_clock::now() > deadline) return false;
    if (!out_open_) fds[0].fd = -1;
    if (!err_open_) fds[1].fd = -1;
    if (::poll(fds, 2, 1000) < 0) return false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(i == 0 ? out_ : err_, buf, sizeof buf);
      if (n <= 0) (i == 0 ? out_open_ : err_open_) = false;
      else (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool out_open_ = true, err_open_ = true, reaped_ = false;
};

Outcome run(const std::vector<std::string>& args) { return Hostd(args).finish(); }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kova-hostd-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(HostdCommandLine, ExitCodesAndOutput) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string help = slurp(kGolden / "help.txt");
  const std::vector<Case> cases = {
      {{"--help"}, 0, help, ""},
      {{"--dev", "-h"}, 0, help, ""},
      {{"--version"}, 0, "kova-hostd 0.1.0\n", ""},
      {{"-V"}, 0, "kova-hostd 0.1.0\n", ""},
      {{"--service-uid", "4294967296"}, 2, "",
       "error: invalid value '4294967296' for '--service-uid <SERVICE_UID>': 4294967296 is not in 0..=4294967295" +
           kUsageTail},
      {{"--service-uid", "-1"}, 2, "",
       "error: invalid value '-1' for '--service-uid <SERVICE_UID>': -1 is not in 0..=4294967295" + kUsageTail},
      {{"--service-uid=abc"}, 2, "",
       "error: invalid value 'abc' for '--service-uid <SERVICE_UID>': invalid digit found in string" + kUsageTail},
      {{"--service-uid", "99999999999999999999"}, 2, "",
       "error: invalid value '99999999999999999999' for '--service-uid <SERVICE_UID>': number too large to fit in "
       "target type" + kUsageTail},
      {{"--dev", "--dev"}, 2, "", "error: the argument '--dev' cannot be used multiple times" + kUsageTail},
      {{"--ipc", "a", "--ipc=b"}, 2, "",
       "error: the argument '--ipc <IPC>' cannot be used multiple times" + kUsageTail},
      {{"extra"}, 2, "", "error: unexpected argument 'extra' found" + kUsageTail},
      {{"--nope=1"}, 2, "", "error: unexpected argument '--nope' found" + kUsageTail},
      {{"--dev=yes"}, 2, "", "error: unexpected value 'yes' for '--dev' found; no more were expected" + kUsageTail},
      {{"--config"}, 2, "", "error: a value is required for '--config <CONFIG>' but none was supplied" + kUsageTail},
      {{"--signal-url", "wss://\xff"}, 2, "", "error: invalid UTF-8 was detected in one or more arguments" + kUsageTail},
      {{"--log-dir=\xc3"}, 2, "", "error: invalid UTF-8 was detected in one or more arguments" + kUsageTail},
  };
  for (const auto& c : cases) {
    const auto o = run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
}

const char* const kLabels[] = {"io.orvane.kova.host.daemon", "io.orvane.kova.host.broker",
                               "io.orvane.kova.host.agent", "io.orvane.kova.host.loginagent"};

std::string printed_paths(const std::filesystem::path& dir) {
  std::string out;
  for (const char* label : kLabels) out += (dir / (std::string(label) + ".plist")).string() + "\n";
  return out;
}

// The system paths whatever --dev and --data-dir say; a second run replaces
// the files with the same bytes and prints the same paths.
TEST(HostdWriteLaunchd, SystemJobsMatchGoldenTwice) {
  TempDir tmp;
  const auto dir = tmp.path() / "new" / "jobs";
  for (int round = 0; round < 2; ++round) {
    const auto o = run({"--dev", "--data-dir", "/elsewhere", "--write-launchd", dir.string()});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, printed_paths(dir));
    EXPECT_EQ(o.err, "");
    for (const char* label : kLabels) {
      const std::string name = std::string(label) + ".plist";
      EXPECT_EQ(slurp(dir / name), slurp(kGolden / name)) << name;
    }
  }
}

// "&" and "'" are escaped in the paths; --service-uid "+501" is 501.
TEST(HostdWriteLaunchd, EscapesPathsAndTakesTheServiceUid) {
  TempDir tmp;
  const auto o = run({"--write-launchd", tmp.path().string(), "--log-dir", "/var/log/R&D",
                      "--config", "/Users/o'hara/host.toml", "--bin-dir", "/opt/k\xffva", "--service-uid", "+501"});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto daemon = slurp(tmp.path() / "io.orvane.kova.host.daemon.plist");
  EXPECT_NE(daemon.find("\n\t\t<string>/Users/o&apos;hara/host.toml</string>\n"), std::string::npos) << daemon;
  EXPECT_NE(daemon.find("\n\t<string>/var/log/R&amp;D/io.orvane.kova.host.daemon.log</string>\n"), std::string::npos);
  EXPECT_NE(daemon.find("<string>/opt/k\xEF\xBF\xBDva/kova-hostd</string>"), std::string::npos);
  const auto broker = slurp(tmp.path() / "io.orvane.kova.host.broker.plist");
  EXPECT_NE(broker.find("<string>--service-uid</string>\n\t\t<string>501</string>\n\t</array>"), std::string::npos);
}

TEST(HostdWriteLaunchd, UncreatableDirectoryFailsWithoutFiles) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  const auto dir = tmp.path() / "file" / "jobs";
  const auto o = run({"--write-launchd", dir.string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "kova-hostd: " + dir.string() + ": Not a directory\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// With descriptors 0 to 2 closed the job files must not become the process's
// standard output: they hold exactly their text.
TEST(HostdProcess, ClosedStandardDescriptorsAreFilled) {
  TempDir tmp;
  auto o = Hostd({"--write-launchd", tmp.path().string()}, /*close_std=*/true).finish();
  EXPECT_EQ(o.code, 0);
  for (const char* label : kLabels) {
    const std::string name = std::string(label) + ".plist";
    EXPECT_EQ(slurp(tmp.path() / name), slurp(kGolden / name)) << name;
  }
}

TEST(HostdRun, BadSettingsFailWithTheReadersText) {
  TempDir tmp;
  const auto config = tmp.path() / "host.toml";
  std::ofstream(config) << "# settings\nmax_viewers = -1\n";
  const auto o = run({"--data-dir", (tmp.path() / "data").string(), "--config", config.string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("kova-hostd: " + config.string() +
                       ": TOML parse error at line 2, column 15\n  |\n2 | max_viewers = -1\n  |               ^^\n"
                       "invalid value: integer `-1`, expected u32\n"),
            std::string::npos)
      << o.err;
}

TEST(HostdRun, RunsUntilSigterm) {
  TempDir tmp;
  // The IPC socket in a folder of its own: the control socket still gets the
  // run folder it needs. Options with no effect of their own here are taken
  // and said to do nothing; the settings file is named once, read or not.
  const auto data = tmp.path() / "data";
  Hostd hostd({"--dev", "--no-lan", "--data-dir", data.string(), "--log-dir", "/ignored", "--synthetic-display",
               "--ipc", (tmp.path() / "elsewhere" / "ipc.sock").string()});
  ASSERT_TRUE(hostd.wait_for_err("kova-hostd running")) << hostd.err;
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_TRUE(std::filesystem::exists(data / "run" / "control.sock")) << hostd.err;
  for (const std::string& said : std::vector<std::string>{
           " WARN kova_hostd: --log-dir has no effect without --write-launchd\n",
        " WARN kova_hostd: --synthetic-display has no effect without --fake-agent\n",
        " INFO kova_host::runtime: no settings file; the defaults apply file=" + (data / "host.toml").string() + "\n"}) {
    EXPECT_NE(hostd.err.find(said), std::string::npos) << said << hostd.err;
  }
  EXPECT_EQ(hostd.err.find("local API not available"), std::string::npos) << hostd.err;
  hostd.signal(SIGTERM);
  const auto o = hostd.finish();
  EXPECT_EQ(o.code, 0) << o.err;
}

// Started with a soft limit of 256 descriptors (a service's usual), the
// daemon runs with its hard limit.
TEST(HostdRun, RaisesItsDescriptorLimitToTheHardOne) {
  TempDir tmp;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max;
  rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Hostd hostd({"--dev", "--no-lan", "--data-dir", (tmp.path() / "data").string()});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(hostd.wait_for_err("kova-hostd running")) << hostd.err;
  const std::string limits = slurp("/proc/" + std::to_string(hostd.pid()) + "/limits");
  const auto line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos) << limits;
  unsigned long long soft = 0, hard = 0;
  ASSERT_EQ(std::sscanf(limits.c_str() + line, "Max open files %llu %llu", &soft, &hard), 2) << limits;
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, static_cast<unsigned long long>(own.rlim_max));
  hostd.signal(SIGTERM);
  EXPECT_EQ(hostd.finish().code, 0);
}

// What may stand in the settings file's place: the daemon does not wait on
// it or read it without end, it stops at once with a text that names it.
TEST(HostdRun, HostileSettingsFileStopsTheStartAtOnce) {
  TempDir tmp;
  const auto fifo = tmp.path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = tmp.path() / "zero.toml";
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto huge = tmp.path() / "huge.toml";
  std::ofstream(huge) << "relay_override = \"" << std::string(100000, 'r') << "\"\n";
  struct Case {
    std::filesystem::path config;
    std::string text;
  };
  const std::vector<Case> cases = {
      {fifo, fifo.string() + ": not a regular file"},
      {zero, zero.string() + ": not a regular file"},
      {huge, huge.string() + ": too large for a settings file (100020 bytes, at most 65536)"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto o = run({"--dev", "--no-lan", "--data-dir", (tmp.path() / "data").string(), "--config", c.config.string()});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_TRUE(o.err.ends_with("kova-hostd: " + c.text + "\n")) << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

// A second daemon on the same data folder, or on a running daemon's sockets,
// stops at once; the first keeps its sockets and stops cleanly.
TEST(HostdRun, SecondDaemonIsRefusedAndTheFirstServesOn) {
  TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto ipc = tmp.path() / "ipc.sock";
  const auto control = tmp.path() / "control.sock";
  const std::vector<std::string> args = {"--dev", "--no-lan", "--data-dir", data.string(), "--ipc", ipc.string(),
                                         "--local-api", control.string()};
  Hostd first(args);
  ASSERT_TRUE(first.wait_for_err("kova-hostd running")) << first.err;
  std::ifstream lock(data / "kova-hostd.lock");
  std::string pid;
  lock >> pid;

  const auto same = run(args);
  EXPECT_EQ(same.code, 1);
  EXPECT_TRUE(same.err.ends_with("kova-hostd: another kova-hostd is running on " + data.string() + " (pid " + pid +
                                 ")\n"))
      << same.err;
  // Another data folder, the same sockets.
  auto other = args;
  other[3] = (tmp.path() / "other").string();
  const auto sockets = run(other);
  EXPECT_EQ(sockets.code, 1);
  EXPECT_TRUE(sockets.err.ends_with("kova-hostd: " + ipc.string() + ": another kova-hostd is listening there\n"))
      << sockets.err;

  EXPECT_TRUE(std::filesystem::exists(ipc));
  EXPECT_TRUE(std::filesystem::exists(control));
  first.signal(SIGTERM);
  const auto o = first.finish();
  EXPECT_EQ(o.code, 0) << o.err;
}

// A data directory that cannot be made: the log redirection only warns, and
// the run then fails on the same directory with the system's text.
TEST(HostdRun, UncreatableDataDirWarnsThenFails) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  const auto o = run({"--data-dir", (tmp.path() / "file" / "data").string(), "--log-to-data-dir"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find(" WARN kova_hostd: logging to the data dir failed: Not a directory\n"), std::string::npos)
      << o.err;
  EXPECT_TRUE(o.err.ends_with("\nkova-hostd: " + (tmp.path() / "file" / "data").string() +
                              ": cannot make the data folder: Not a directory\n"))
      << o.err;
}

// Command-line values the network start cannot use are its failures: the
// daemon runs and serves its local API, and the network start is retried,
// saying why each time.
TEST(HostdRun, CommandLineTheNetworkCannotUseIsRetriedWhileTheDaemonRuns) {
  TempDir tmp;
  std::ofstream(tmp.path() / "plain.pem") << "not a certificate\n";
  std::ofstream(tmp.path() / "broken.pem") << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const auto data = tmp.path() / "data";
  const auto missing = (tmp.path() / "missing.pem").string();
  // A signalling failure says that no viewer gets in, and the way out.
  const std::string bad_url =
      "server error 6: signal URL must be wss://host[:port]/path; no viewer can connect while the network side is "
      "down for --signal-url: start kova-hostd with another --signal-url, or without it retry_in=2s";
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"--signal-url", "http://signal.example/v1/signal"},
       "network side not running: signal http://signal.example/v1/signal: " + bad_url},
      {{"--signal-url", "wss://a b/x"}, "network side not running: signal wss://a b/x: " + bad_url},
      {{"--server-ca", missing}, "network side not running: read " + missing + ": No such file or directory retry_in=2s"},
      {{"--server-ca", (tmp.path() / "plain.pem").string()},
       "network side not running: " + (tmp.path() / "plain.pem").string() + " has no certificate retry_in=2s"},
      {{"--server-ca", (tmp.path() / "broken.pem").string()},
       "network side not running: parse " + (tmp.path() / "broken.pem").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto args = c.args;
    args.insert(args.end(), {"--dev", "--no-lan", "--data-dir", data.string()});
    Hostd hostd(args);
    ASSERT_TRUE(hostd.wait_for_err(c.said)) << hostd.err;
    EXPECT_NE(hostd.err.find("kova-hostd running"), std::string::npos) << hostd.err;
    EXPECT_TRUE(std::filesystem::exists(data / "run" / "control.sock")) << hostd.err;
    hostd.signal(SIGTERM);
    const auto o = hostd.finish();
    EXPECT_EQ(o.code, 0) << o.err;
  }
}

// A settings file named on the command line that is not there: a warning
// names it, the defaults apply and the daemon runs.
TEST(HostdRun, NamedSettingsFileMissingIsWarnedAboutByItsPath) {
  TempDir tmp;
  const auto config = tmp.path() / "hots.toml";
  Hostd hostd({"--dev", "--no-lan", "--data-dir", (tmp.path() / "data").string(), "--config", config.string()});
  ASSERT_TRUE(hostd.wait_for_err("kova-hostd running")) << hostd.err;
  EXPECT_NE(hostd.err.find(" WARN kova_host::runtime: settings file not found; the defaults apply file=" +
                           config.string() + "\n"),
            std::string::npos)
      << hostd.err;
  EXPECT_FALSE(std::filesystem::exists(config));
  hostd.signal(SIGTERM);
  EXPECT_EQ(hostd.finish().code, 0);
}

// What someone who may write into the data folder can plant where the daemon
// (root) keeps its log file, its audit log, its keys folder and the keys in
// it: a link to a file or folder elsewhere, a second name of a file
// elsewhere (for the files appended in place; in the keys folder only the
// daemon's user can add one), another user's or a world-writable file or
// folder, a FIFO. The
// daemon starts without waiting, never writes into or changes mode of what
// was planted, moves it aside, says so, and goes on with a fresh one of its
// own. A keys folder of its own that others may write is kept, with the
// host's identity and password in it, and narrowed to owner only.
TEST(HostdRun, PlantedStoredFilesAreMovedAsideNeverFollowed) {
  enum class Plant { Link, HardLink, OtherOwner, WorldWritable, Fifo };
  struct Case {
    const char* name;  // under the data folder
    bool folder;
    Plant plant;
    bool kept = false;  // the daemon's own, used after narrowing its mode
  };
  const Case cases[] = {
      {"logs/host.log", false, Plant::Link},
      {"logs/host.log", false, Plant::HardLink},
      {"logs/host.log", false, Plant::OtherOwner},
      {"logs/host.log", false, Plant::WorldWritable},
      {"logs/host.log", false, Plant::Fifo},
      {"audit.log", false, Plant::Link},
      {"audit.log", false, Plant::HardLink},
      {"audit.log", false, Plant::OtherOwner},
      {"audit.log", false, Plant::WorldWritable},
      {"audit.log", false, Plant::Fifo},
      {"keys", true, Plant::Link},
      {"keys", true, Plant::OtherOwner},
      {"keys", true, Plant::WorldWritable, true},
      {"keys/kova-identity-p256", false, Plant::Link},
      {"keys/kova-identity-p256", false, Plant::OtherOwner},
      {"keys/kova-identity-p256", false, Plant::Fifo},
      {"keys/kova-at-rest-key", false, Plant::Fifo},
  };
  constexpr uid_t kNobody = 65534;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " plant " + std::to_string(static_cast<int>(c.plant)));
    if (c.plant == Plant::OtherOwner && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir tmp;
    const auto data = tmp.path() / "data";
    std::filesystem::create_directories(data / "logs");
    const auto at = data / c.name;
    std::filesystem::create_directories(at.parent_path());
    // What lies outside the data folder, for a link or a second name.
    const auto outside = tmp.path() / "outside";
    if (c.folder) {
      std::filesystem::create_directory(outside);
      ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
    } else {
      std::ofstream(outside) << "precious\n";
      ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    }
    switch (c.plant) {
      case Plant::Link:
        std::filesystem::create_symlink(outside, at);
        break;
      case Plant::HardLink:
        std::filesystem::create_hard_link(outside, at);
        break;
      case Plant::OtherOwner:
      case Plant::WorldWritable:
        if (c.folder) {
          std::filesystem::create_directory(at);
        } else {
          std::ofstream(at) << "planted\n";
        }
        if (c.plant == Plant::OtherOwner) {
          ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
        } else {
          ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
        }
        break;
      case Plant::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
    }
    struct stat planted {};
    ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
    const auto started = std::chrono::steady_clock::now();
    Hostd hostd({"--data-dir", data.string(), "--log-to-data-dir", "--config", (tmp.path() / "none.toml").string(),
                 "--no-lan", "--ipc", (tmp.path() / "ipc.sock").string(), "--local-api",
                 (tmp.path() / "control.sock").string()});
    const auto log_file = data / "logs" / "host.log";
    while (slurp(log_file).find("kova-hostd running") == std::string::npos &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
      ::usleep(20'000);
    const auto log = slurp(log_file);
    EXPECT_NE(log.find("kova-hostd running"), std::string::npos) << log << hostd.err;
    hostd.signal(SIGTERM);
    const auto o = hostd.finish();
    EXPECT_EQ(o.code, 0) << o.err;

    // The plant is untouched, and moved aside with the reason said.
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    if (c.folder) {
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_TRUE(std::filesystem::is_empty(outside));
    } else {
      EXPECT_EQ(slurp(outside), "precious\n");
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    auto aside = at;
    aside += ".refused";
    if (c.kept) {
      EXPECT_NE(::lstat(aside.c_str(), &st), 0) << aside;
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, planted.st_ino);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_TRUE(std::filesystem::exists(at / "kova-identity-p256"));
      continue;
    }
    EXPECT_EQ(::lstat(aside.c_str(), &st), 0) << aside;
    // The warning of the log file's own refusal comes before the output
    // moves to the fresh file.
    const std::string said = std::string(c.name) == "logs/host.log" ? o.err : log;
    EXPECT_NE(said.find("not the daemon's own, moved aside"), std::string::npos) << said;
    // In its place, if anything, a file or folder of the daemon's own.
    if (::lstat(at.c_str(), &st) == 0) {
      EXPECT_EQ(c.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode), true);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    } else {
      EXPECT_EQ(std::string(c.name), "audit.log");  // made by the first record
    }
    if (c.folder) EXPECT_TRUE(std::filesystem::exists(at / "kova-at-rest-key"));
  }
}

// Output goes to <data-dir>/logs/host.log, appended, from the first line on.
TEST(HostdRun, LogToDataDirAppends) {
  TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data / "logs");
  std::ofstream(data / "logs" / "host.log") << "before\n";
  Hostd hostd({"--data-dir", data.string(), "--log-to-data-dir", "--config", (tmp.path() / "none.toml").string(),
               "--no-lan", "--ipc", (tmp.path() / "ipc.sock").string(), "--local-api",
               (tmp.path() / "control.sock").string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (slurp(data / "logs" / "host.log").find("kova-hostd running") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    ::usleep(20'000);
  const auto log = slurp(data / "logs" / "host.log");
  EXPECT_TRUE(log.starts_with("before\n"));
  EXPECT_NE(log.find("kova-hostd running"), std::string::npos);
  hostd.signal(SIGINT);
  const auto o = hostd.finish();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
}

}  // namespace
