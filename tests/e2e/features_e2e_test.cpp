// Every feature of a viewer through the real programs: kova-hostd in
// development mode with its fake agent and the file worker program (its
// terminals are shells, its files a folder of the test's), kova-viewer as a
// process, and a client of the local API where the person at the host takes
// part. Each case checks what a user would see. The cases of a suite share
// one host.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "e2e_support.hpp"
#include "kova_test/udp_delay_proxy.hpp"
#include "kova_trust/crypto/blake3.hpp"
#include "local_client.hpp"
#include "screenshot_check.hpp"

namespace {

using namespace kova_e2e;

// A development host with the fake agent and the file worker program.
class SharedHost {
 public:
  // `settings`: further lines of host.toml.
  // `prepare`: runs on the worker's folder before the host starts.
  // `sockets_elsewhere`: the IPC and local API sockets outside the data
  // folder's "run" folder.
  explicit SharedHost(const std::string& settings = {}, const std::function<void(const fs::path&)>& prepare = {},
                      bool sockets_elsewhere = false) {
    fs::create_directories(home_);
    if (prepare) prepare(home_);
    files_.with_agent();
    if (!settings.empty()) std::ofstream(files_.data / "host.toml", std::ios::app) << settings;
    std::vector<std::string> extra;
    if (sockets_elsewhere) {
      extra = {"--ipc", (scratch() / "ipc.sock").string(), "--local-api", (scratch() / "control.sock").string()};
    }
    hostd_.emplace(files_.hostd_args(std::move(extra)),
                   std::map<std::string, std::string>{{"KOVA_HOST_DEV_PASSWORD", kPassword},
                                                                          {"KOVA_WORKER_ROOT", home_.string()}});
    ready_ = hostd_->wait_for("development host", kStartLimit) && hostd_->wait_for(kAgentAdmitted, kStartLimit) &&
             hostd_->wait_for(kWorkerAdmitted, kStartLimit);
    if (auto h = dev_host(hostd_->output())) {
      host_ = *h;
    } else {
      ready_ = false;
    }
  }

  bool ready() const { return ready_; }
  std::string log() const { return hostd_->output(); }
  // The folder the file worker serves (the console user's home here).
  const fs::path& home() const { return home_; }
  const fs::path& scratch() const { return files_.tmp.path(); }
  const fs::path& data() const { return files_.data; }
  pid_t pid() const { return hostd_->pid(); }
  // Waits for `text` in the daemon's log after offset `from`.
  std::optional<std::size_t> wait_for(const std::string& text, Clock::duration limit, std::size_t from = 0) {
    return hostd_->wait_for(text, limit, from);
  }

  std::vector<std::string> viewer_args(std::vector<std::string> extra) const {
    return files_.viewer_args(host_, kPassword, std::move(extra));
  }
  // The same viewer, sent to `port` on loopback (a proxy in front of the host).
  std::vector<std::string> viewer_args_via(std::uint16_t port, std::vector<std::string> extra) const {
    DevHost via = host_;
    via.port = port;
    return files_.viewer_args(via, kPassword, std::move(extra));
  }
  // The host's QUIC address.
  sockaddr_in address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(host_.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  Ran viewer(std::vector<std::string> extra, Clock::duration limit = 90s) const {
    return run(viewer_args(std::move(extra)), limit);
  }

 private:
  HostFiles files_;
  fs::path home_ = files_.tmp.path() / "home";
  std::optional<Process> hostd_;
  DevHost host_;
  bool ready_ = false;
};

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

void write_bytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  const std::string s = slurp(file);
  return {s.begin(), s.end()};
}

// How many tries or rounds a test runs: the variable `name` when it holds a
// count, else `fallback`.
int count_from_env(const char* name, int fallback) {
  const char* n = std::getenv(name);
  return n ? std::max(1, std::atoi(n)) : fallback;
}

std::string blake3_hex(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  for (const auto b : kova_trust::crypto::blake3_hash(bytes)) hex += fmt::format("{:02x}", b);
  return hex;
}

class FeaturesE2e : public testing::Test {
 public:
  static void SetUpTestSuite() {
    if (built(kHostd) && built(kAgent) && built(kViewer) && built(kWorker)) host_ = std::make_unique<SharedHost>();
  }
  static void TearDownTestSuite() { host_.reset(); }

 protected:
  void SetUp() override {
    NEED(kHostd, kAgent, kViewer, kWorker);
    ASSERT_TRUE(host_ && host_->ready()) << (host_ ? host_->log() : "");
  }
  static std::unique_ptr<SharedHost> host_;
};

std::unique_ptr<SharedHost> FeaturesE2e::host_;

// A command runs in a shell on the host: its output lines come back and its
// exit status decides the viewer's.
TEST_F(FeaturesE2e, TerminalRunsTheCommandAndReportsItsStatus) {
  struct Case {
    std::string command;
    std::string line;  // a line of the output
    std::string exit;
    int code;
  };
  for (const Case& c : {Case{"echo kova", "kova", "0", 0}, Case{"echo $((6 * 7)); exit 3", "42", "3", 1}}) {
    const auto v = host_->viewer({"--terminal", c.command});
    EXPECT_EQ(v.code, c.code) << c.command << "\n" << v.out << host_->log();
    const auto lines = result_values(v.out, "output");
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.command << "\n" << v.out;
    // What the viewer typed is not its output.
    for (const auto& line : lines) EXPECT_FALSE(line.ends_with(c.command) || line.ends_with("exit")) << v.out;
    EXPECT_EQ(result_value(v.out, "exit"), c.exit) << v.out << host_->log();
    // How the viewer got in reads as key=value lines ahead of the results.
    EXPECT_EQ(result_value(v.out, "auth"), "accepted") << v.out;
    EXPECT_LT(v.out.find("\nsession=ready"), v.out.find("\noutput=")) << v.out;
    EXPECT_LT(v.out.find("auth="), v.out.find("\nsession=ready")) << v.out;
  }
}

// A tunnel to a loopback service carries a line there and the service's
// answer back; a port nobody listens on is refused with the host's reason.
TEST_F(FeaturesE2e, TunnelReachesALoopbackServiceAndBack) {
  EchoServer echo;
  const auto v = host_->viewer({"--tunnel", std::to_string(echo.port())});
  ASSERT_EQ(v.code, 0) << v.out << host_->log();
  EXPECT_EQ(result_value(v.out, "tunnel"), "open") << v.out;
  EXPECT_TRUE(result_value(v.out, "reply").starts_with("echo: kova tunnel check ")) << v.out;
  EXPECT_EQ(echo.connections(), 1);

  const auto refused = host_->viewer({"--tunnel", std::to_string(closed_port())});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_EQ(result_value(refused.out, "tunnel"), "refused") << refused.out;
  EXPECT_FALSE(result_value(refused.out, "tunnel_error").empty()) << refused.out;
}

// Uploads of an empty file, of exactly one chunk and of several chunks land
// in the host's home with the same bytes; a second upload of a name gets a
// free name beside it; a download brings the bytes back, and a missing path
// fails plainly.
TEST_F(FeaturesE2e, UploadSavesTheSameBytesAndDownloadBringsThemBack) {
  const fs::path local = host_->scratch() / "local";
  fs::create_directories(local);
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
      {"empty.bin", {}}, {"one-chunk.bin", random_bytes(1 << 20, 1)}, {"three-chunks.bin", random_bytes(2'500'001, 2)}};
  std::vector<std::string> args;
  for (const auto& [name, bytes] : files) {
    write_bytes(local / name, bytes);
    args.insert(args.end(), {"--upload", (local / name).string()});
  }
  args.insert(args.end(), {"--upload", (local / "three-chunks.bin").string()});
  const auto up = host_->viewer(args);
  ASSERT_EQ(up.code, 0) << up.out << host_->log();
  const auto paths = result_values(up.out, "path");
  ASSERT_EQ(paths.size(), 4u) << up.out;
  EXPECT_EQ(result_values(up.out, "verified").size(), 4u) << up.out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(fs::path(paths[i]), host_->home() / files[i].first) << up.out;
    EXPECT_EQ(read_bytes(paths[i]), files[i].second) << paths[i];
  }
  EXPECT_EQ(fs::path(paths[3]), host_->home() / "three-chunks (2).bin") << up.out;
  EXPECT_EQ(read_bytes(paths[3]), files[2].second);

  const fs::path back = local / "back.bin";
  const auto down = host_->viewer({"--download", paths[2], "--to", back.string()});
  ASSERT_EQ(down.code, 0) << down.out << host_->log();
  EXPECT_EQ(read_bytes(back), files[2].second);
  EXPECT_EQ(result_value(down.out, "blake3"), blake3_hex(files[2].second)) << down.out;

  const auto missing = host_->viewer({"--download", (host_->home() / "no-such-file").string(), "--to",
                                      (local / "never.bin").string()});
  EXPECT_EQ(missing.code, 1) << missing.out;
  EXPECT_FALSE(fs::exists(local / "never.bin"));
}

// An upload left unfinished (two of four chunks sent, then the viewer
// leaves) is planned again in a new session. The host resumes it where it
// can know the bytes are the same ones: under the same transfer, or under a
// new one with the same manifest hash. A new transfer without a
// manifest hash starts over, and so does other content of the same name,
// size and time: the saved file never mixes two files' bytes.
TEST_F(FeaturesE2e, InterruptedUploadResumesOnlyOverTheSameBytes) {
  const fs::path local = host_->scratch() / "resume";
  fs::create_directories(local);
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kSize = 3 * kChunk + 1000;  // four chunks
  struct Case {
    const char* name;
    std::vector<std::string> first, second;  // options before each --upload
    bool other_bytes;                        // the second upload's content differs
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"same transfer", {"--upload-transfer", "501"}, {"--upload-transfer", "501"}, false, true},
      {"new transfer, same manifest",
       {"--upload-transfer", "502", "--upload-manifest"},
       {"--upload-transfer", "503", "--upload-manifest"},
       false,
       true},
      {"new transfer, no manifest", {"--upload-transfer", "504"}, {"--upload-transfer", "505"}, false, false},
      {"other bytes, same name, size and time",
       {"--upload-transfer", "506", "--upload-manifest"},
       {"--upload-transfer", "507", "--upload-manifest"},
       true,
       false},
  };
  std::uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("resume-{}.bin", seed);
    const fs::path file = local / name;
    const auto first_bytes = random_bytes(kSize, seed++);
    write_bytes(file, first_bytes);
    const auto stamp = fs::last_write_time(file);

    // The viewer stays a moment after the host counted the chunks: the
    // record is written after the progress, and a session that ends takes
    // its unfinished writes with it (a resend after the resume is all they
    // cost), so on a busy machine the record may lack the last chunk.
    auto first = c.first;
    first.insert(first.end(), {"--upload-part", "2", "--upload", file.string(), "--stay", "2"});
    const auto part = host_->viewer(first);
    ASSERT_EQ(part.code, 0) << part.out << host_->log();
    EXPECT_EQ(result_value(part.out, "stopped"), "1") << part.out;
    // What the host keeps of it is the partial file and its chunk record:
    // a 44-byte header and four bytes a chunk.
    const std::string record = slurp(host_->home() / (name + ".kova-partial.chunks"));
    ASSERT_GE(record.size(), 44u + 4) << part.out;
    ASSERT_LE(record.size(), 44u + 2 * 4) << part.out;
    ASSERT_EQ((record.size() - 44) % 4, 0u) << part.out;
    const std::size_t recorded = (record.size() - 44) / 4;
    EXPECT_EQ(record.substr(0, 8), "KOVAPRT1");

    auto second_bytes = first_bytes;
    if (c.other_bytes) {
      second_bytes = random_bytes(kSize, 1000 + seed);
      write_bytes(file, second_bytes);
      fs::last_write_time(file, stamp);
    }
    auto second = c.second;
    second.insert(second.end(), {"--upload", file.string()});
    const auto whole = host_->viewer(second);
    ASSERT_EQ(whole.code, 0) << whole.out << host_->log();
    EXPECT_EQ(result_value(whole.out, "resumed_chunks"), std::to_string(c.resumed ? recorded : 0)) << whole.out;
    EXPECT_EQ(result_value(whole.out, "bytes"), std::to_string(c.resumed ? kSize - recorded * kChunk : kSize))
        << whole.out;
    EXPECT_EQ(result_value(whole.out, "verified"), "1") << whole.out;
    EXPECT_EQ(fs::path(result_value(whole.out, "path")), host_->home() / name) << whole.out;
    EXPECT_EQ(read_bytes(host_->home() / name), second_bytes);
    for (const char* left : {".kova-partial", ".kova-partial.chunks", ".kova-partial.content"}) {
      EXPECT_FALSE(fs::exists(host_->home() / (name + left))) << left;
    }
  }
}

// Two viewers upload files of the same name (other bytes each) at the same
// moment. The host's partial file is named by the final name, so the two
// must not share it: each upload lands whole under a name of its own, or is
// refused at once with an error that names the upload holding the name.
// Nothing saved mixes the two, and no partial file is left behind.
TEST_F(FeaturesE2e, TwoViewersUploadingOneNameAtOnceNeverMixTheirBytes) {
  constexpr std::size_t kSize = 24 << 20;
  int refusals = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = fmt::format("same-name-{}.bin", round);
    std::vector<std::vector<std::uint8_t>> sources;
    std::vector<fs::path> files;
    for (int v = 0; v < 2; ++v) {
      const fs::path dir = host_->scratch() / fmt::format("viewer-{}", v);
      fs::create_directories(dir);
      sources.push_back(random_bytes(kSize, 100 + round * 2 + v));
      files.push_back(dir / name);
      write_bytes(files.back(), sources.back());
    }
    std::vector<Ran> runs(2);
    std::vector<std::thread> viewers;
    for (int v = 0; v < 2; ++v) {
      viewers.emplace_back([&, v] { runs[v] = host_->viewer({"--upload", files[v].string()}); });
    }
    for (auto& t : viewers) t.join();
    std::set<fs::path> saved;
    for (int v = 0; v < 2; ++v) {
      const Ran& r = runs[v];
      if (r.code == 0) {
        const fs::path path = result_value(r.out, "path");
        EXPECT_EQ(result_value(r.out, "verified"), "1") << r.out;
        EXPECT_EQ(read_bytes(path), sources[v]) << path;
        EXPECT_TRUE(saved.insert(path).second) << r.out;
      } else {
        ++refusals;
        // Both viewers share the tests' key, and the refusal names the holder.
        EXPECT_NE(r.out.find("FILE_ERROR_IO: in use by this viewer's upload "), std::string::npos)
            << r.out << host_->log();
        EXPECT_TRUE(result_value(r.out, "path").empty()) << r.out;
      }
    }
    EXPECT_FALSE(saved.empty()) << runs[0].out << runs[1].out;
    // Every file of that name on the host is one viewer's, whole.
    for (const auto& e : fs::directory_iterator(host_->home())) {
      const std::string file = e.path().filename().string();
      if (!file.starts_with(fmt::format("same-name-{}", round))) continue;
      EXPECT_TRUE(saved.contains(e.path())) << file;
    }
  }
  // How often the two overlapped (the rest ran one after the other).
  std::cout << "refused uploads: " << refusals << " of 6\n";
}

// A folder on a filesystem of 8 MiB, mounted in a mount namespace of the
// test's own (the programs it starts inherit it); unmounted at the end.
class SmallDisk {
 public:
  bool mount(const fs::path& at) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount("kova-e2e-small", at.c_str(), "tmpfs", 0, "size=8m") != 0) return false;
    at_ = at;
    return true;
  }
  ~SmallDisk() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

 private:
  fs::path at_;
};

// An upload larger than the free space fails: the viewer gets the I/O error,
// nothing lands under the file's name, and the audit records the failure
// rather than a received file. The worker's write link has no answer, so
// the host must find out on its own that the bytes never reached the disk.
TEST(FullDiskE2e, UploadBeyondTheFreeSpaceFailsAndSavesNothing) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  SmallDisk disk;
  bool mounted = false;
  SharedHost host({}, [&](const fs::path& home) { mounted = disk.mount(home); });
  if (!mounted) GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(host.ready()) << host.log();
  const fs::path local = host.scratch() / "local";
  fs::create_directories(local);
  write_bytes(local / "big.bin", random_bytes(12 << 20, 3));

  const auto up = host.viewer({"--upload", (local / "big.bin").string()});
  EXPECT_EQ(up.code, 1) << up.out << host.log();
  EXPECT_NE(up.out.find("FILE_ERROR_IO: io: "), std::string::npos) << up.out;
  EXPECT_TRUE(result_value(up.out, "path").empty()) << up.out;
  EXPECT_FALSE(fs::exists(host.home() / "big.bin"));
  // Nothing of it was recorded: the partial file goes and gives the room back.
  EXPECT_FALSE(fs::exists(host.home() / "big.bin.kova-partial"));
  const std::string audit = slurp(host.data() / "audit.log");
  // Once, with the bytes kept: none, as the partial file went.
  const auto failed = audit.find("failed to receive 1 files, 0 bytes: io: ");
  EXPECT_NE(failed, std::string::npos) << audit;
  EXPECT_EQ(audit.find("failed to receive", failed + 1), std::string::npos) << audit;
  EXPECT_EQ(audit.find("received 1 files"), std::string::npos) << audit;
}

// A viewer that is sent the video (--show) uploads 24 MiB and reads it back whole
// while six threads keep the cores busy beside it. The busy viewer answers
// late, the media flow's rate falls to its floor, and the streams' pacer
// used to follow it there: the read-back crawled at about 1 KB/s and never
// ended. KOVA_E2E_LOADED_TRIES sets the number of tries (2 by default; the
// by-hand count uses 20).
TEST(FilesUnderLoadE2e, ADecodingViewerReadsBackItsUploadBesideBusyThreads) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  const fs::path local = host.scratch() / "local";
  fs::create_directories(local);
  const auto bytes = random_bytes(24 << 20, 21);
  write_bytes(local / "big.bin", bytes);
  const int tries = count_from_env("KOVA_E2E_LOADED_TRIES", 2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 6; ++i) {
    busy.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  struct JoinBusy {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinBusy() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join_busy{stop, busy};
  int finished = 0;
  for (int t = 0; t < tries; ++t) {
    std::error_code ec;
    fs::remove(host.home() / "big.bin", ec);
    fs::remove(local / "back.bin", ec);
    const auto v = host.viewer({"--show", "--upload", (local / "big.bin").string(), "--download",
                                (host.home() / "big.bin").string(), "--to", (local / "back.bin").string()},
                               150s);
    // Nothing but the saved file is left of the upload.
    EXPECT_FALSE(fs::exists(host.home() / "big.bin.kova-partial.chunks")) << "try " << t;
    if (v.code == 0 && read_bytes(local / "back.bin") == bytes) {
      ++finished;
    } else {
      ADD_FAILURE() << "try " << t << "\n" << v.out;
    }
  }
  EXPECT_EQ(finished, tries) << host.log();
}

// 24 MiB up and back through a wire that loses 2 % of the datagrams either
// way and holds each one 30 ms, with the video on, round after round: the
// read-back ends every time, at about the pace of the upload over the same
// wire. KOVA_E2E_LOSSY_ROUNDS sets the number of rounds (3 by default),
// KOVA_E2E_LOSSY_PERCENT the loss (2 by default; 0 gives the lossless pace
// by hand).
TEST(LossyWireE2e, ReadBackThroughALossyWireKeepsPaceAndNeverStalls) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  const fs::path local = host.scratch() / "local";
  fs::create_directories(local);
  const auto bytes = random_bytes(24 << 20, 31);
  write_bytes(local / "lossy.bin", bytes);
  const int rounds = count_from_env("KOVA_E2E_LOSSY_ROUNDS", 3);
  const char* percent = std::getenv("KOVA_E2E_LOSSY_PERCENT");
  const int loss_percent = percent ? std::atoi(percent) : 2;
  auto timed = [](const std::vector<std::string>& args) {
    const auto start = Clock::now();
    Ran r = run(args, 120s);
    return std::pair{std::move(r), std::chrono::duration<double>(Clock::now() - start).count()};
  };
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    kova_test::UdpDelayProxy proxy(host.address(), 30ms,
                                   {loss_percent / 100.0, static_cast<std::uint32_t>(300 + round)});
    ASSERT_NE(proxy.inside_port(), 0);
    std::error_code ec;
    fs::remove(host.home() / "lossy.bin", ec);
    fs::remove(local / "back.bin", ec);
    // The upload, which reads the saved file back itself, then a download.
    const auto [up, up_s] =
        timed(host.viewer_args_via(proxy.inside_port(), {"--show", "--upload", (local / "lossy.bin").string()}));
    ASSERT_EQ(up.code, 0) << up.out << host.log();
    ASSERT_EQ(result_value(up.out, "verified"), "1") << up.out;
    const auto [down, down_s] = timed(host.viewer_args_via(
        proxy.inside_port(),
        {"--show", "--download", (host.home() / "lossy.bin").string(), "--to", (local / "back.bin").string()}));
    std::cout << fmt::format("round {}: upload and read-back {:.1f} s, download {:.1f} s, {} datagrams lost\n", round,
                             up_s, down_s, proxy.lost());
    ASSERT_EQ(down.code, 0) << down.out << host.log();
    EXPECT_EQ(read_bytes(local / "back.bin"), bytes);
    if (loss_percent > 0) EXPECT_GT(proxy.lost(), 0u);
    // A download is half of what the first run moved, over a connection of
    // its own: well within the time of that run, never a crawl.
    EXPECT_LT(down_s, up_s + 2) << down.out;
  }
}

// A viewer uploading 24 MiB through the same lossy wire, video on, is killed
// once the host has recorded its first run, and comes back 3 s later with
// the same key and transfer while its old session still waits for the link
// to time out. The new session takes the upload over at once: it resumes
// from what the host recorded, the file lands whole under its own name, and
// once the old sessions have timed out nothing but the saved files is left.
TEST(LossyWireE2e, ACrashedUploaderComingBackTakesItsUploadOver) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  const fs::path local = host.scratch() / "local";
  fs::create_directories(local);
  constexpr std::size_t kSize = 24 << 20;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = fmt::format("crash-{}.bin", round);
    const auto bytes = random_bytes(kSize, 40 + round);
    write_bytes(local / name, bytes);
    kova_test::UdpDelayProxy proxy(host.address(), 30ms, {0.02, static_cast<std::uint32_t>(500 + round)});
    ASSERT_NE(proxy.inside_port(), 0);
    const std::vector<std::string> upload = {"--show", "--upload-transfer", std::to_string(7000 + round), "--upload",
                                             (local / name).string()};
    const fs::path record = host.home() / (name + ".kova-partial.chunks");
    {
      Process crashing(host.viewer_args_via(proxy.inside_port(), upload));
      const auto until = Clock::now() + 60s;
      while (!fs::exists(record) && Clock::now() < until && !crashing.wait_exit(0s)) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(fs::exists(record)) << crashing.output();
      crashing.signal(SIGKILL);
      ASSERT_TRUE(crashing.wait_exit(5s));
    }
    std::this_thread::sleep_for(3s);
    const auto start = Clock::now();
    const auto back = run(host.viewer_args_via(proxy.inside_port(), upload), 120s);
    std::cout << fmt::format("round {}: back after 3 s, {} chunks resumed, done in {:.1f} s\n", round,
                             result_value(back.out, "resumed_chunks"),
                             std::chrono::duration<double>(Clock::now() - start).count());
    ASSERT_EQ(back.code, 0) << back.out << host.log();
    EXPECT_EQ(fs::path(result_value(back.out, "path")), host.home() / name) << back.out;
    EXPECT_EQ(result_value(back.out, "verified"), "1") << back.out;
    EXPECT_GT(std::stoull(result_value(back.out, "resumed_chunks")), 0u) << back.out;
    EXPECT_LT(std::stoull(result_value(back.out, "bytes")), kSize) << back.out;
    EXPECT_EQ(read_bytes(host.home() / name), bytes);
  }
  // The killed viewers' sessions end when their links time out; what they
  // still held leaves nothing behind.
  std::size_t from = 0;
  for (int ended = 0; ended < 2 * kRounds; ++ended) {
    const auto at = host.wait_for("session ended", 40s, from);
    ASSERT_TRUE(at) << host.log();
    from = *at + 1;
  }
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(host.home())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"crash-0.bin", "crash-1.bin", "crash-2.bin"}));
}

// The first FILE_DATA frames of an upload that the host has read so far: the
// size of its partial file.
std::uintmax_t partial_size(const fs::path& partial) {
  std::error_code ec;
  const auto size = fs::file_size(partial, ec);
  return ec ? 0 : size;
}

// Waits until `partial` holds at least `bytes`, or `viewer` has exited.
bool wait_for_partial(const fs::path& partial, std::uintmax_t bytes, Process& viewer, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (partial_size(partial) < bytes && Clock::now() < until) {
    if (viewer.wait_exit(0s)) return false;
    std::this_thread::sleep_for(2ms);
  }
  return partial_size(partial) >= bytes;
}

// Chunk indices a chunk record holds (none when there is no record).
std::size_t recorded_chunks(const fs::path& record) {
  if (!fs::exists(record)) return 0;
  const auto size = fs::file_size(record);
  return size < 44 ? 0 : (size - 44) / 4;
}

// The bytes the audit's last "failed to receive 1 files, N bytes" after
// offset `from` names; none when there is no such record.
std::optional<std::uint64_t> audited_failure_bytes(const fs::path& audit, std::size_t from) {
  const std::string text = slurp(audit);
  const std::string lead = "failed to receive 1 files, ";
  const auto at = text.rfind(lead);
  if (at == std::string::npos || at < from) return std::nullopt;
  return std::stoull(text.substr(at + lead.size()));
}

std::uint64_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// The person at the host ends a session while its upload is in the middle
// of a chunk, round after round: every frame's read ends before the stream
// and the buffer it reads into go, so the daemon goes on serving (no
// sanitizer report), and the upload planned again lands whole.
TEST(SessionEndE2e, EndingASessionInTheMiddleOfAChunkLeavesTheDaemonServing) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  LocalClient app(host.data() / "run" / "control.sock");
  ASSERT_TRUE(app.connected() && app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << host.log();
  const fs::path local = host.scratch() / "local";
  fs::create_directories(local);
  constexpr std::size_t kSize = 48 << 20;
  const int rounds = count_from_env("KOVA_E2E_CUT_ROUNDS", 3);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = fmt::format("cut-{}.bin", round);
    const auto bytes = random_bytes(kSize, 60 + round);
    write_bytes(local / name, bytes);
    const std::string viewer_name = fmt::format("cut-mid-chunk-{}", round);
    const std::vector<std::string> upload = {"--upload-transfer", std::to_string(8400 + round), "--upload",
                                             (local / name).string()};
    std::vector<std::string> named = {"--name", viewer_name};
    named.insert(named.end(), upload.begin(), upload.end());
    Process viewer(host.viewer_args(named));
    const auto shown = app.wait_event(
        [&](const lv1::LocalEvent& e) {
          return e.has_session_changed() && e.session_changed().viewer_name() == viewer_name;
        },
        kStartLimit);
    ASSERT_TRUE(shown) << viewer.output() << host.log();
    // Frames are arriving: the partial file grows.
    ASSERT_TRUE(wait_for_partial(host.home() / (name + ".kova-partial"), (2 << 20) + 1, viewer, 60s))
        << viewer.output() << host.log();
    auto end = app.request();
    end.mutable_disconnect()->set_session(shown->session_changed().session());
    const auto done = app.call(end);
    ASSERT_TRUE(done && !done->has_error()) << host.log();
    ASSERT_TRUE(viewer.wait_exit(30s)) << viewer.output();
    std::cout << fmt::format("round {}: ended with {} bytes in the partial file\n", round,
                             partial_size(host.home() / (name + ".kova-partial")));
    ASSERT_EQ(::kill(host.pid(), 0), 0) << host.log();

    const auto again = host.viewer(upload, 150s);
    ASSERT_EQ(again.code, 0) << again.out << host.log();
    EXPECT_EQ(result_value(again.out, "verified"), "1") << again.out;
    EXPECT_EQ(read_bytes(host.home() / name), bytes);
  }
  EXPECT_EQ(host.log().find("AddressSanitizer"), std::string::npos) << host.log();
}

// A viewer comes back to take its upload over while the old session's frames
// cannot end (the worker they write through is stopped), and cancels the
// upload right behind its plan on the same files stream. The plan waits for
// the old upload to give way, but not in the stream's turn: the cancel is
// answered at once, and the cancelled plan never registers. Once the worker
// goes on, the upload planned again resumes and lands whole.
TEST(TakeoverE2e, APlanWaitingForATakeoverLeavesItsStreamServed) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  const fs::path local = host.scratch() / "local";
  fs::create_directories(local);
  constexpr std::size_t kSize = 96 << 20;
  const std::string name = "takeover.bin";
  const auto bytes = random_bytes(kSize, 70);
  write_bytes(local / name, bytes);
  const std::vector<std::string> upload = {"--upload-transfer", "8500", "--upload", (local / name).string()};
  const auto workers = children_named(host.pid(), "kova-worker");
  ASSERT_EQ(workers.size(), 1u) << host.log();
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{workers[0]};
  {
    Process crashing(host.viewer_args(upload));
    const fs::path record = host.home() / (name + ".kova-partial.chunks");
    const auto until = Clock::now() + 60s;
    while (!fs::exists(record) && Clock::now() < until && !crashing.wait_exit(0s)) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(fs::exists(record)) << crashing.output() << host.log();
    // The old session's frames are in the middle of their writes.
    ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
    crashing.signal(SIGKILL);
    ASSERT_TRUE(crashing.wait_exit(5s));
  }
  std::vector<std::string> cancel = {"--upload-root", host.home().string(), "--upload-cancel"};
  cancel.insert(cancel.end(), upload.begin(), upload.end());
  const auto cancelled = host.viewer(cancel, 60s);
  ::kill(workers[0], SIGCONT);
  ASSERT_EQ(cancelled.code, 0) << cancelled.out << host.log();
  EXPECT_EQ(result_value(cancelled.out, "cancelled"), "1") << cancelled.out;
  const auto cancel_ms = std::stoll(result_value(cancelled.out, "cancel_ms"));
  std::cout << fmt::format("the cancel behind a waiting takeover was answered in {} ms\n", cancel_ms);
  EXPECT_LT(cancel_ms, 2000) << cancelled.out;

  const auto back = host.viewer(upload, 150s);
  ASSERT_EQ(back.code, 0) << back.out << host.log();
  EXPECT_EQ(result_value(back.out, "verified"), "1") << back.out;
  EXPECT_GT(std::stoull(result_value(back.out, "resumed_chunks")), 0u) << back.out;
  EXPECT_EQ(read_bytes(host.home() / name), bytes);
}

// Another viewer of the host reads the chunk record an unfinished upload left
// in the shared folder (its transfer id, size and time) and plans its own
// bytes under that transfer, name, size and time. It resumes nothing of the
// first viewer's, and the first viewer, back under its transfer, resumes
// nothing of the other's: the saved file holds only its own bytes.
TEST_F(FeaturesE2e, AnotherViewersChunksUnderTheSameTransferAreNeverKept) {
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kSize = 3 * kChunk + 1000;  // four chunks
  const std::string name = "planted.bin";
  const fs::path mine = host_->scratch() / "planted-a";
  const fs::path theirs = host_->scratch() / "planted-b";
  fs::create_directories(mine);
  fs::create_directories(theirs);
  const auto my_bytes = random_bytes(kSize, 80);
  write_bytes(mine / name, my_bytes);
  const std::vector<std::string> my_upload = {"--upload-transfer", "8600", "--upload", (mine / name).string()};
  auto part = std::vector<std::string>{"--upload-part", "2"};
  part.insert(part.end(), my_upload.begin(), my_upload.end());
  part.insert(part.end(), {"--stay", "2"});
  const auto first = host_->viewer(part);
  ASSERT_EQ(first.code, 0) << first.out << host_->log();
  ASSERT_EQ(result_value(first.out, "stopped"), "1") << first.out;

  // What anyone with the files permission reads in the shared folder.
  const std::string record = slurp(host_->home() / (name + ".kova-partial.chunks"));
  ASSERT_GE(record.size(), 44u) << first.out;
  const std::uint64_t transfer = big_endian(record, 8);
  EXPECT_EQ(transfer, 8600u);
  EXPECT_EQ(big_endian(record, 16), kSize);
  const auto their_bytes = random_bytes(kSize, 81);
  write_bytes(theirs / name, their_bytes);
  fs::last_write_time(theirs / name, fs::last_write_time(mine / name));
  const auto planted = host_->viewer({"--keys", (host_->scratch() / "other-viewer-keys").string(), "--upload-transfer",
                                      std::to_string(transfer), "--upload-part", "1", "--upload",
                                      (theirs / name).string(), "--stay", "2"});
  ASSERT_EQ(planted.code, 0) << planted.out << host_->log();
  std::cout << fmt::format("the other viewer resumed {} chunks\n", result_value(planted.out, "resumed_chunks"));
  EXPECT_EQ(result_value(planted.out, "resumed_chunks"), "0") << planted.out;

  const auto back = host_->viewer(my_upload);
  std::cout << fmt::format("the first viewer, back, resumed {} chunks\n", result_value(back.out, "resumed_chunks"));
  ASSERT_EQ(back.code, 0) << back.out << host_->log();
  EXPECT_EQ(result_value(back.out, "resumed_chunks"), "0") << back.out;
  EXPECT_EQ(result_value(back.out, "bytes"), std::to_string(kSize)) << back.out;
  EXPECT_EQ(result_value(back.out, "verified"), "1") << back.out;
  EXPECT_EQ(read_bytes(host_->home() / name), my_bytes);
}

// The file worker is killed a fifth into a resumable upload of 96 MiB,
// round after round. What the host had confirmed of it (written, synced and
// read back) stays in its chunk record; the audit's failure names the bytes
// that record is known to keep, never more; and the same upload planned
// again resumes them and lands whole.
TEST(WorkerCrashE2e, AKilledWorkerLeavesTheConfirmedChunksForTheResume) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  const fs::path local = host.scratch() / "local";
  fs::create_directories(local);
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kSize = 96 << 20;
  const int rounds = count_from_env("KOVA_E2E_WORKER_KILL_ROUNDS", 3);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = fmt::format("killed-{}.bin", round);
    const auto bytes = random_bytes(kSize, 90 + round);
    write_bytes(local / name, bytes);
    const std::vector<std::string> upload = {"--upload-transfer", std::to_string(8700 + round), "--upload",
                                             (local / name).string()};
    const std::size_t from = host.log().size();
    const std::size_t audit_from = slurp(host.data() / "audit.log").size();
    {
      Process uploading(host.viewer_args(upload));
      const std::uintmax_t kill_at = std::uintmax_t(count_from_env("KOVA_E2E_WORKER_KILL_AT_MIB", 20)) << 20;
      ASSERT_TRUE(wait_for_partial(host.home() / (name + ".kova-partial"), kill_at, uploading, 60s))
          << uploading.output() << host.log();
      const auto workers = children_named(host.pid(), "kova-worker");
      ASSERT_EQ(workers.size(), 1u) << host.log();
      ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
      const auto code = uploading.wait_exit(60s);
      ASSERT_TRUE(code) << uploading.output();
      EXPECT_EQ(*code, 1) << uploading.output();
    }
    ASSERT_TRUE(host.wait_for("session ended", 30s, from)) << host.log();
    ASSERT_TRUE(host.wait_for(kWorkerAdmitted, kStartLimit, from)) << host.log();
    const std::size_t recorded = recorded_chunks(host.home() / (name + ".kova-partial.chunks"));
    const auto audited = audited_failure_bytes(host.data() / "audit.log", audit_from);
    std::string indices;
    const std::string record = slurp(host.home() / (name + ".kova-partial.chunks"));
    for (std::size_t at = 44; at + 4 <= record.size(); at += 4) {
      indices += fmt::format(" {}", big_endian(std::string(4, '\0') + record.substr(at, 4), 0));
    }
    std::cout << fmt::format("round {}: {} chunks recorded ({}), the audit kept {} bytes\n", round, recorded, indices,
                             audited ? std::to_string(*audited) : "none");
    EXPECT_GT(recorded, 0u);
    ASSERT_TRUE(audited) << slurp(host.data() / "audit.log");
    // Never bytes that no record keeps. (A record write that the kill cuts
    // between its write and its read-back may keep more than was told.)
    EXPECT_LE(*audited, recorded * kChunk);

    const auto again = host.viewer(upload, 150s);
    ASSERT_EQ(again.code, 0) << again.out << host.log();
    EXPECT_EQ(result_value(again.out, "resumed_chunks"), std::to_string(recorded)) << again.out;
    EXPECT_EQ(result_value(again.out, "bytes"), std::to_string(kSize - recorded * kChunk)) << again.out;
    EXPECT_EQ(result_value(again.out, "verified"), "1") << again.out;
    EXPECT_EQ(read_bytes(host.home() / name), bytes);
  }
}

// Two viewers behind one host-to-viewer link of 20 Mbit/s that holds each
// datagram 30 ms and queues at most 50 ms of them (drop-tail), as a shared
// uplink does. B watches alone first; then B watches twice more while A
// downloads a file through the same link: once A watches its own video
// beside the download, once it only asks for the displays and reads none of
// its datagrams (its own media hears nothing back). B's pictures keep their
// pace and their latency while A's downloads run, A's own pictures keep
// their pace beside its download, and the downloads end whole. The figures
// of B alone, B beside each download and A's own video are printed. KOVA_E2E_SHARED_MIB sets the downloads' size (16 MiB by
// default), KOVA_E2E_SHARED_MBIT and KOVA_E2E_SHARED_QUEUE_MS the link's
// rate and queue (by hand: the checks are for the default link).
// The thread checker makes each instrumented step several times slower: on
// busy cores the programs then cannot draw, encode and decode 60 pictures a
// second for two viewers beside a download (B fell to 53.6 fps with no frame
// lost, no datagram dropped and its latency where it was alone). There the
// floors of the pace are lower; the link's own signs, the gaps and the
// latency, are held as everywhere.
#ifdef KOVA_E2E_THREAD_CHECKED
constexpr double kSharedBesideFps = 45, kSharedOwnFps = 40;
#else
constexpr double kSharedBesideFps = 55, kSharedOwnFps = 50;
#endif

TEST(SharedLinkE2e, ADownloadLeavesAnotherViewersVideoItsPace) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  const fs::path local = host.scratch() / "local";
  fs::create_directories(local);
  const auto bytes = random_bytes(static_cast<std::size_t>(count_from_env("KOVA_E2E_SHARED_MIB", 16)) << 20, 61);
  write_bytes(host.home() / "shared.bin", bytes);
  kova_test::UdpDelayProxy::Wire wire;
  wire.one_way = 30ms;
  wire.to_client = {static_cast<std::uint64_t>(count_from_env("KOVA_E2E_SHARED_MBIT", 20)) * 1'000'000,
                    std::chrono::milliseconds(count_from_env("KOVA_E2E_SHARED_QUEUE_MS", 50))};
  kova_test::UdpDelayProxy proxy(host.address(), wire);
  ASSERT_NE(proxy.inside_port(), 0);
  auto line = [](const std::map<std::string, std::string>& f) {
    auto field = [&f](const char* key) { return f.contains(key) ? f.at(key) : std::string("?"); };
    return fmt::format("{:.1f} fps, {} lost, longest gap {} ms, latency p50 {} / p95 {} / max {} ms", number(f, "fps"),
                       field("frames_lost"), field("gap_max_ms"), field("latency_p50_ms"), field("latency_p95_ms"),
                       field("latency_max_ms"));
  };
  const auto viewer = [&](std::vector<std::string> extra) { return host.viewer_args_via(proxy.inside_port(), extra); };

  const auto alone = run(viewer({"--decode", "--stay", "8", "--name", "b"}), 60s);
  const auto idle = video_fields(alone.out);
  ASSERT_TRUE(decoded_cleanly(alone.code, idle)) << alone.out << host.log();
  std::cout << fmt::format("B alone: {}\n", line(idle));

  for (const bool a_watches : {true, false}) {
    SCOPED_TRACE(a_watches ? "A watches" : "A only shows");
    std::error_code ec;
    fs::remove(local / "shared.bin", ec);
    const std::uint64_t drops_before = proxy.queue_drops();
    // B stays until it is interrupted, once A's download is done.
    Process b(viewer({"--decode", "--stay", "300", "--name", "b"}));
    ASSERT_TRUE(b.wait_for("session=ready", 30s)) << b.output();
    std::this_thread::sleep_for(2s);  // its first pictures
    const auto start = Clock::now();
    const auto a = run(viewer({a_watches ? "--watch" : "--show", "--name", "a", "--download",
                               (host.home() / "shared.bin").string(), "--to", (local / "shared.bin").string()}),
                       150s);
    const double a_s = std::chrono::duration<double>(Clock::now() - start).count();
    b.signal(SIGINT);
    const auto b_code = b.wait_exit(30s);
    ASSERT_TRUE(b.wait_for("video: ", 5s)) << b.output();
    const auto beside = video_fields(b.output());
    const auto own = video_fields(a.out);
    std::cout << fmt::format("{}: {} MiB in {:.1f} s, {} datagrams dropped by the full queue\n  B beside it: {}\n",
                             a_watches ? "A's download, watching" : "A's download, only showing", bytes.size() >> 20,
                             a_s, proxy.queue_drops() - drops_before, line(beside));
    if (a_watches) std::cout << fmt::format("  A's own video: {}\n", line(own));
    ASSERT_TRUE(a_watches ? decoded_cleanly(a.code, own) : a.code == 0) << a.out << host.log();
    EXPECT_EQ(read_bytes(local / "shared.bin"), bytes);
    EXPECT_TRUE(decoded_cleanly(b_code, beside)) << b.output();
    EXPECT_GE(number(beside, "fps"), kSharedBesideFps) << b.output();
    EXPECT_LE(number(beside, "gap_max_ms"), 200) << b.output();
    EXPECT_LE(number(beside, "latency_p95_ms"), 2 * number(idle, "latency_p95_ms")) << b.output();
    if (a_watches) {
      // The download never starves its own session's video.
      EXPECT_GE(number(own, "fps"), kSharedOwnFps) << a.out;
      EXPECT_LE(number(own, "gap_max_ms"), 500) << a.out;
    }
  }
}

// A viewer whose session has no files permission (it asked for a terminal
// session only) hears "permission" for its files request.
TEST_F(FeaturesE2e, FilesRequestWithoutThePermissionIsRefused) {
  const auto v = host_->viewer({"--purpose", "terminal", "--list", host_->home().string()});
  EXPECT_EQ(v.code, 1) << v.out << host_->log();
  EXPECT_EQ(result_value(v.out, "file_error"), "FILE_ERROR_DENIED: permission") << v.out;
  EXPECT_EQ(result_value(v.out, "listing"), "") << v.out;
  // The same request with the permission is answered with the listing,
  // which prints its entries (a folder's name ends in /, a file's size follows).
  fs::create_directories(host_->home() / "listed folder");
  write_bytes(host_->home() / "listed.txt", std::vector<std::uint8_t>(5, 'x'));
  const auto allowed = host_->viewer({"--list", host_->home().string()});
  EXPECT_EQ(allowed.code, 0) << allowed.out << host_->log();
  const auto entries = result_values(allowed.out, "entry");
  EXPECT_EQ(result_value(allowed.out, "listing"), std::to_string(entries.size())) << allowed.out;
  EXPECT_NE(std::find(entries.begin(), entries.end(), "listed folder/"), entries.end()) << allowed.out;
  EXPECT_NE(std::find(entries.begin(), entries.end(), "listed.txt 5"), entries.end()) << allowed.out;
}

// The host's statistics name what limits its rate in every report, and once
// its resource sampler has a figure a second line carries the Mac's load;
// each stays a short line.
TEST_F(FeaturesE2e, HostStatsNameTheRateLimiterAndCarryTheResources) {
  const auto v = host_->viewer({"--show", "--stay", "5"});
  ASSERT_EQ(v.code, 0) << v.out << host_->log();
  const auto lines = result_values(v.out, "host_stats");
  ASSERT_GE(lines.size(), 3u) << v.out;
  const std::set<std::string> words = {"start",  "probe",       "delay",   "loss",
                                       "policer", "app-limited", "ceiling", "competitive"};
  auto field = [](const std::string& line, const std::string& key) {
    const auto at = line.find(key + "=");
    if (at == std::string::npos) return std::string();
    const auto from = at + key.size() + 1;
    return line.substr(from, line.find(' ', from) - from);
  };
  for (const auto& line : lines) {
    EXPECT_TRUE(words.contains(field(line, "limiter"))) << line;
    EXPECT_FALSE(field(line, "pushback_pct").empty()) << line;
    EXPECT_LT(line.size(), 160u) << line;
  }
  const auto load = result_values(v.out, "host_load");
  ASSERT_FALSE(load.empty()) << v.out;
  const auto& with_resources = load.back();
  EXPECT_LT(with_resources.size(), 200u) << with_resources;
  EXPECT_FALSE(field(with_resources, "cpu_total_pct").empty()) << with_resources;
  EXPECT_GT(std::stod(field(with_resources, "memory_total_mib")), 0.0) << with_resources;
  EXPECT_GT(std::stod(field(with_resources, "memory_kova_mib")), 0.0) << with_resources;
  EXPECT_GT(std::stod(field(with_resources, "disk_total_gib")), 0.0) << with_resources;
}

// The viewer's chat line reaches the local API as the app sees it, and the
// line the person at the host sends back reaches the viewer.
TEST_F(FeaturesE2e, ChatReachesTheLocalApiAndTheHostsLineComesBack) {
  LocalClient app(host_->data() / "run" / "control.sock");
  ASSERT_TRUE(app.connected() && app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << host_->log();
  Process viewer(host_->viewer_args({"--chat", "hello from the viewer", "--stay", "30"}));
  const auto line = app.wait_event(
      [](const lv1::LocalEvent& e) { return e.has_chat() && e.chat().text() == "hello from the viewer"; }, kStartLimit);
  ASSERT_TRUE(line) << viewer.output() << host_->log();
  EXPECT_TRUE(line->chat().from_viewer());

  auto answer = app.request();
  answer.mutable_send_chat()->set_session(line->chat().session());
  answer.mutable_send_chat()->set_text("hello from the mac");
  const auto sent = app.call(answer);
  ASSERT_TRUE(sent && !sent->has_error()) << host_->log();
  EXPECT_TRUE(viewer.wait_for("chat=hello from the mac\n", 20s)) << viewer.output();

  auto end = app.request();
  end.mutable_disconnect()->set_session(line->chat().session());
  (void)app.call(end);
  EXPECT_TRUE(viewer.wait_exit(20s)) << viewer.output();
}

// The person at the host ends the session while the viewer stays: the
// viewer prints the host's reason and ends at once, long before its stay
// would have, without spending processor time on a dead stream.
TEST_F(FeaturesE2e, HostEndingTheSessionEndsTheViewersStayAtOnce) {
  LocalClient app(host_->data() / "run" / "control.sock");
  ASSERT_TRUE(app.connected() && app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << host_->log();
  Process viewer(host_->viewer_args({"--name", "ended-by-host", "--stay", "60"}));
  const auto shown = app.wait_event(
      [](const lv1::LocalEvent& e) {
        return e.has_session_changed() && e.session_changed().viewer_name() == "ended-by-host";
      },
      kStartLimit);
  ASSERT_TRUE(shown) << viewer.output() << host_->log();
  ASSERT_TRUE(viewer.wait_for("session=ready", 20s)) << viewer.output();
  const auto ended_at = Clock::now();
  auto end = app.request();
  end.mutable_disconnect()->set_session(shown->session_changed().session());
  const auto done = app.call(end);
  ASSERT_TRUE(done && !done->has_error()) << host_->log();

  const auto code = viewer.wait_exit(20s);
  ASSERT_TRUE(code) << viewer.output();
  EXPECT_LT(Clock::now() - ended_at, 20s);
  EXPECT_EQ(*code, 1) << viewer.output();
  EXPECT_FALSE(result_value(viewer.output(), "goodbye").empty()) << viewer.output();
  EXPECT_NE(viewer.output().find("the host ended the session"), std::string::npos) << viewer.output();
  // Connecting and authenticating cost about a second under the sanitizers;
  // a stay spinning on the ended stream would cost its whole length.
  EXPECT_LT(viewer.cpu_seconds().value_or(99), 10.0) << viewer.output();
}

// The host's sound (the fake agent's tone) plays through the jitter buffer
// and decodes at the tone's level.
TEST_F(FeaturesE2e, AudioPlaysTheHostsToneThroughTheJitterBuffer) {
  const auto v = host_->viewer({"--audio", "3"});
  ASSERT_EQ(v.code, 0) << v.out << host_->log();
  EXPECT_EQ(result_value(v.out, "audio_stream"), "48000 Hz, 2 channels, 10 ms frames") << v.out;
  EXPECT_GT(std::stoi(result_value(v.out, "audio_packets")), 100) << v.out;
  EXPECT_GT(std::stoi(result_value(v.out, "audio_played_ms")), 1000) << v.out;
  // A sine of amplitude 0.2: -17 dBFS.
  const double level = std::stod(result_value(v.out, "audio_level_dbfs"));
  EXPECT_GT(level, -21.0) << v.out;
  EXPECT_LT(level, -13.0) << v.out;
}

// Video that comes while the viewer plays the host's sound is decoded once
// the stay begins: the clipboard offer first lets the stream's first key
// frame wait in the link, then the sound's reader takes it out with
// everything else and must keep it for the stay. Without that, the stay
// began on pictures whose key frame was gone and failed to decode them.
TEST_F(FeaturesE2e, VideoThatComesDuringTheSoundIsDecodedInTheStay) {
  const auto v = host_->viewer({"--clip-text", "hello", "--audio", "2", "--decode", "--stay", "3"});
  const auto f = video_fields(v.out);
  ASSERT_FALSE(f.empty()) << v.out << host_->log();
  EXPECT_EQ(number(f, "decode_errors"), 0) << v.out;
  EXPECT_GT(number(f, "frames_decoded"), 0) << v.out;
  EXPECT_TRUE(decoded_cleanly(v.code, f)) << v.out << host_->log();
  EXPECT_GT(std::stoi(result_value(v.out, "audio_packets")), 100) << v.out;
}

// The viewer leaves asking the host to keep its session and comes back with
// the resume token: no new authentication, and the display it watched
// streams again on the new connection.
TEST_F(FeaturesE2e, ResumeComesBackWithinTheWindowAndTheDisplayStreamsAgain) {
  const auto before = host_->log().size();
  const auto v = host_->viewer({"--show", "--resume", "--stay", "3"});
  ASSERT_EQ(v.code, 0) << v.out << host_->log();
  EXPECT_EQ(result_value(v.out, "resumed"), "1") << v.out;
  EXPECT_GT(std::stoi(result_value(v.out, "resume_window_s")), 0) << v.out;
  const auto counted = v.out.find("datagrams received: ");
  ASSERT_NE(counted, std::string::npos) << v.out;
  EXPECT_GT(std::stoul(v.out.substr(counted + 20)), 0u) << v.out;
  EXPECT_NE(host_->log().find("resumed=yes", before), std::string::npos) << host_->log();
}

// An audio_first= or audio_last= value, EPOCH:COUNTER, as a pair ordered
// by epoch, then by counter.
std::pair<std::uint32_t, std::uint32_t> audio_pair(const std::string& value) {
  const auto colon = value.find(':');
  return {static_cast<std::uint32_t>(std::stoul(value.substr(0, colon))),
          static_cast<std::uint32_t>(std::stoul(value.substr(colon + 1)))};
}

// The viewer keeps what it received over a resume: the resumed session's
// sound goes on above the old session's packets, whether the viewer left
// asking the host to keep the session or lost its link on the way. A sound
// numbered from the first epoch and counter again would read as the old
// stream's packets, late or already played.
TEST_F(FeaturesE2e, ResumedSoundNumbersOnAboveTheOldSessions) {
  for (const std::string resume : {"--resume", "--resume-dropped"}) {
    SCOPED_TRACE(resume);
    const auto v = host_->viewer({"--audio", "2", resume, "--audio", "2"});
    ASSERT_EQ(v.code, 0) << v.out << host_->log();
    EXPECT_EQ(result_value(v.out, "resumed"), "1") << v.out;
    const auto first = result_values(v.out, "audio_first");
    const auto last = result_values(v.out, "audio_last");
    ASSERT_EQ(first.size(), 2u) << v.out;
    ASSERT_EQ(last.size(), 2u) << v.out;
    EXPECT_LT(audio_pair(last[0]), audio_pair(first[1])) << "the resumed sound starts below the old\n" << v.out;
    EXPECT_GT(std::stoi(result_values(v.out, "audio_packets")[1]), 100) << v.out;
  }
}

// A viewer whose link was lost on the way comes back with its token while
// the host still runs the old session. Once the resumed session runs, the
// old one ends on the link left behind: its last word there is a goodbye
// saying it was replaced, its control stream ends, and the displays asked
// for there afterwards get no answer. It no longer sent its statistics and
// layout there for the 30 s until the host found the link dead, nor
// answered what came on it.
TEST_F(FeaturesE2e, ASessionReplacedByItsResumeEndsOnTheLinkLeftBehind) {
  const auto from = host_->log().size();
  const auto audit_from = slurp(host_->data() / "audit.log").size();
  const auto v = host_->viewer({"--show", "--resume-dropped", "--check-lost", "5", "--stay", "2"});
  ASSERT_EQ(v.code, 0) << v.out << host_->log();
  EXPECT_EQ(result_value(v.out, "resumed"), "1") << v.out;
  EXPECT_EQ(result_value(v.out, "lost_goodbye"), "CLOSE_REASON_REPLACED") << v.out << host_->log().substr(from);
  EXPECT_EQ(result_value(v.out, "lost_answers"), "0") << v.out;
  EXPECT_EQ(result_value(v.out, "lost_stream"), "ended") << v.out;
  // Nothing of the old session follows its Goodbye there.
  EXPECT_EQ(result_value(v.out, "lost_datagrams_after_goodbye"), "0") << v.out;
  // The resumed session served on meanwhile.
  const auto counted = v.out.find("datagrams received: ");
  ASSERT_NE(counted, std::string::npos) << v.out;
  EXPECT_GT(std::stoul(v.out.substr(counted + 20)), 0u) << v.out;

  // The old session's end names the session that replaced it, in the log and
  // in the audit log: the one whose start says it was resumed.
  std::string successor;
  std::string audit;
  const std::string ended = "\"kind\":\"session.end\",\"text\":\"ended: replaced by its resumed session ";
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    audit = slurp(host_->data() / "audit.log").substr(audit_from);
    std::istringstream lines(audit);
    for (std::string line; std::getline(lines, line);) {
      const auto id = line.find("\"session\":\"");
      if (line.find("\"kind\":\"session.start\"") != std::string::npos &&
          line.find(", resumed, permissions") != std::string::npos && id != std::string::npos) {
        successor = line.substr(id + 11, 32);
      }
    }
    if (!successor.empty() && audit.find(ended + successor + " (") != std::string::npos) break;
  }
  ASSERT_EQ(successor.size(), 32u) << audit;
  EXPECT_NE(audit.find(ended + successor + " ("), std::string::npos) << audit;
  EXPECT_NE(host_->log().find("session ended outcome=\"replaced by its resumed session " + successor + "\"", from),
            std::string::npos)
      << host_->log().substr(from);
}

// A second connection of the viewer joins its kova session without
// authenticating, and a chat line sent on it reaches the first connection.
TEST_F(FeaturesE2e, SecondConnectionJoinsTheKovaSession) {
  const auto v = host_->viewer({"--join"});
  ASSERT_EQ(v.code, 0) << v.out << host_->log();
  EXPECT_EQ(result_value(v.out, "kova_session"), "started") << v.out;
  EXPECT_EQ(result_value(v.out, "join"), "admitted") << v.out;
  EXPECT_EQ(result_value(v.out, "join_resumed"), "1") << v.out;
  EXPECT_EQ(result_value(v.out, "join_chat"), "relayed") << v.out;
}

// With the IPC and local API sockets elsewhere the daemon still makes the
// folder the worker listens in, so files work as with the defaults.
TEST(WorkerFolderE2e, WorkerServesFilesWithTheSocketsOutsideTheRunFolder) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host({}, {}, true);
  ASSERT_TRUE(host.ready()) << host.log();
  EXPECT_TRUE(fs::exists(host.scratch() / "ipc.sock"));
  EXPECT_TRUE(fs::exists(host.data() / "run" / fmt::format("worker-{}.sock", ::geteuid()))) << host.log();
  const fs::path local = host.scratch() / "local";
  fs::create_directories(local);
  const auto bytes = random_bytes(70'000, 4);
  write_bytes(local / "elsewhere.bin", bytes);
  const auto up = host.viewer({"--upload", (local / "elsewhere.bin").string()});
  ASSERT_EQ(up.code, 0) << up.out << host.log();
  EXPECT_EQ(read_bytes(host.home() / "elsewhere.bin"), bytes);
}

// With `tunnel_allow = []` the administrator allows no destination: every
// loopback name is refused and the service is never reached.
// The daemon's resident memory in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A viewer offers 20 formats of 8 MiB and sends every blob but the last:
// the host asks for no more than 64 MiB of them, and drops the offer once
// its last blob has not come for 30 s.
TEST_F(FeaturesE2e, ClipboardOfferThatNeverCompletesIsBoundedAndDropped) {
  const long before = rss_kib(host_->pid());
  const std::size_t from = host_->log().size();
  Process viewer(host_->viewer_args({"--clip-hold", "20", "--stay", "45"}));
  ASSERT_TRUE(viewer.wait_for("clip_held=", 60s)) << viewer.output() << host_->log();
  const long held = rss_kib(host_->pid());
  EXPECT_EQ(result_value(viewer.output(), "clip_requests"), "8") << viewer.output();
  EXPECT_TRUE(host_->wait_for("viewer clipboard offer stalled", 45s, from)) << host_->log();
  std::printf("daemon RSS: %ld KiB before, %ld KiB with the offer held, %ld KiB after it was dropped\n", before, held,
              rss_kib(host_->pid()));
  EXPECT_TRUE(viewer.wait_exit(30s).has_value());
}

long open_descriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Sets the daemon's descriptor limit as a service manager would, both soft
// and hard, so that the daemon cannot raise it; its children keep theirs.
// (Without root, no more than this process's own hard limit.) The limit set,
// or 0 when it could not be.
rlim_t limit_descriptors(pid_t pid, rlim_t want) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return 0;
  const rlim_t most = ::geteuid() == 0 ? want : std::min(want, own.rlim_max);
  const rlimit limit{most, most};
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0 ? most : 0;
}

// "<count> <reason>" lines of a --kept-terminals run, by reason.
std::map<std::string, int> refusals(const std::string& out) {
  std::map<std::string, int> by_reason;
  for (const auto& line : result_values(out, "terminals_refused")) {
    const auto space = line.find(' ');
    by_reason[line.substr(space + 1)] += std::stoi(line.substr(0, space));
  }
  return by_reason;
}

// Viewers one after another, each with a key of its own (made at will, the
// password lets every one in), leave persisted terminals behind, each on a
// kova session of its own, against a daemon with `limit` descriptors: each
// session keeps at most 32, the host at most 128, and the daemon's last
// descriptors stay free, so that the app still reaches the local API and the
// audit log still records the next viewer. Once four keys have taken the
// host's 128, a viewer after them still opens the terminals of its session's
// own room (4), and so does the one after it: the room goes with the
// connection and never piles up.
TEST(DescriptorBoundsE2e, KeptTerminalsLeaveTheLocalApiAndTheAuditLogWorking) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  struct Case {
    rlim_t limit;
    std::vector<int> viewers;  // terminals each asks for
    const char* last_refusal;  // what stops the last viewer
    std::vector<int> opened;   // what each viewer opens, when known
  };
  const Case cases[] = {
      {256, {110, 40, 40}, "the host is short of file descriptors", {}},
      {20'000, {40, 40, 40, 40, 40, 40}, "terminal.host_limit", {32, 32, 32, 32, 4, 4}},
  };
  constexpr int kSessionRoom = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    SharedHost host;
    ASSERT_TRUE(host.ready()) << host.log();
    const rlim_t most = limit_descriptors(host.pid(), c.limit);
    ASSERT_GT(most, 0u) << std::strerror(errno);
    const long rss_before = rss_kib(host.pid());
    const long fds_before = open_descriptors(host.pid());
    int opened = 0;
    std::map<std::string, int> refused;
    for (std::size_t i = 0; i < c.viewers.size(); ++i) {
      // Each viewer with a key of its own: one key holds at most a quarter
      // of the host's terminals.
      const auto keys = host.scratch() / fmt::format("keys-{}", i);
      const auto v = host.viewer({"--keys", keys.string(), "--kept-terminals", std::to_string(c.viewers[i])}, 180s);
      const int now_opened = std::stoi(result_value(v.out, "terminals_opened"));
      const auto now_refused = refusals(v.out);
      // Terminals the host refused were asked for and not had.
      ASSERT_EQ(v.code, now_opened == c.viewers[i] ? 0 : 1) << v.out << host.log();
      if (now_opened < c.viewers[i]) {
        EXPECT_NE(v.out.find(fmt::format("{} of {} terminals did not open", c.viewers[i] - now_opened, c.viewers[i])),
                  std::string::npos)
            << v.out;
      }
      if (i == 0) {
        EXPECT_EQ(now_opened, 32) << v.out;
        EXPECT_EQ(now_refused, (std::map<std::string, int>{{"terminal.session_limit", c.viewers[0] - 32}})) << v.out;
      }
      if (!c.opened.empty()) EXPECT_EQ(now_opened, c.opened[i]) << i << "\n" << v.out;
      // What a session opened on its own room ended with it.
      opened += c.opened.empty() || c.opened[i] > kSessionRoom ? now_opened : 0;
      for (const auto& [why, n] : now_refused) refused[why] += n;
    }
    EXPECT_LE(opened, 128);
    EXPECT_GT(refused[c.last_refusal], 0) << host.log();
    const long rss_held = rss_kib(host.pid());
    const long fds_held = open_descriptors(host.pid());
    EXPECT_LE(fds_held, static_cast<long>(most) - 32);
    std::printf("limit %lu: %d terminals kept; daemon %ld -> %ld descriptors, RSS %ld -> %ld KiB\n",
                static_cast<unsigned long>(most), opened, fds_before, fds_held, rss_before, rss_held);

    LocalClient app(host.data() / "run" / "control.sock");
    ASSERT_TRUE(app.connected()) << host.log();
    EXPECT_TRUE(app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << host.log();
    const auto after = host.viewer({"--name", "after-the-terminals"});
    EXPECT_EQ(after.code, 0) << after.out << host.log();
    const std::string audit = slurp(host.data() / "audit.log");
    EXPECT_NE(audit.find("after-the-terminals"), std::string::npos) << audit;
  }
}

// Terminals a viewer opens past its key's share (on its session's own room)
// end with the connection and are not kept: a plain session that holds only
// such terminals leaves nothing to come back to, though it asked to persist
// them, while the one that kept its share still takes its viewer back; and
// the app counts a kova session's kept terminals without the room's.
TEST(KeptTerminalsE2e, TerminalsPastTheSharesAreNeitherKeptNorCounted) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  // The key's whole share, kept after the viewer leaves.
  const auto share = host.viewer({"--kept-terminals", "32"}, 180s);
  ASSERT_EQ(share.code, 0) << share.out << host.log();
  const std::string kept = result_value(share.out, "terminal_service");
  // Past the share: the session's own room.
  const auto past = host.viewer({"--kept-terminals", "2"}, 180s);
  ASSERT_EQ(past.code, 0) << past.out << host.log();
  const std::string room = result_value(past.out, "terminal_service");
  ASSERT_EQ(kept.size(), 32u) << share.out;
  ASSERT_EQ(room.size(), 32u) << past.out;

  struct Case {
    const char* name;
    std::string service;
    bool found;  // the viewer gets its service id back
  };
  for (const Case& c : {Case{"kept share", kept, true}, Case{"room only", room, false}}) {
    SCOPED_TRACE(c.name);
    const auto back = host.viewer({"--terminal-service", c.service, "--kept-terminals", "1"}, 180s);
    ASSERT_EQ(back.code, 0) << back.out << host.log();
    EXPECT_EQ(result_value(back.out, "terminal_service") == c.service, c.found) << back.out;
  }

  // Two kova sessions stay: one past its key's share, one of another key
  // within its own.
  Process over(host.viewer_args({"--name", "past-the-share", "--join", "--kept-terminals", "3", "--stay", "60"}));
  Process within(host.viewer_args({"--keys", (host.scratch() / "keys-within").string(), "--name", "within-the-share",
                                   "--join", "--kept-terminals", "2", "--stay", "60"}));
  for (Process* v : {&over, &within}) ASSERT_TRUE(v->wait_for("\nterminals_opened=", 120s)) << v->output() << host.log();
  LocalClient app(host.data() / "run" / "control.sock");
  ASSERT_TRUE(app.connected() && app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << host.log();
  auto ask = app.request();
  ask.mutable_get_snapshot();
  const auto snapshot = app.call(ask);
  ASSERT_TRUE(snapshot && snapshot->has_snapshot()) << host.log();
  std::map<std::string, std::uint32_t> counted;
  for (const auto& k : snapshot->snapshot().kova_sessions()) counted[k.viewer_name()] = k.kept_terminals();
  EXPECT_EQ(counted, (std::map<std::string, std::uint32_t>{{"past-the-share", 0}, {"within-the-share", 2}}))
      << over.output() << within.output();
  for (Process* v : {&over, &within}) v->signal(SIGTERM);
  for (Process* v : {&over, &within}) EXPECT_TRUE(v->wait_exit(30s).has_value());
}

// Two viewers ask for 200 tunnels each at once against a daemon limited to
// 256 descriptors: the tunnels take what the daemon can spare and the rest
// are refused as tunnels, the daemon lives on, and while the tunnels are
// held the app still reaches the local API, a new viewer's terminal runs and
// the audit log records that viewer.
TEST(DescriptorBoundsE2e, TunnelsPastTheLimitAreRefusedAndTheDaemonServesOn) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  const rlim_t most = limit_descriptors(host.pid(), 256);
  ASSERT_GT(most, 0u) << std::strerror(errno);
  HoldingServer service;
  const std::string tunnels = fmt::format("200:{}", service.port());
  std::vector<std::unique_ptr<Process>> viewers;
  for (int i = 0; i < 2; ++i) {
    viewers.push_back(std::make_unique<Process>(host.viewer_args({"--held-tunnels", tunnels, "--stay", "60"})));
    // The second starts once the first has made the viewers' key.
    ASSERT_TRUE(viewers.back()->wait_for("\nsession=ready", 60s)) << viewers.back()->output() << host.log();
  }
  int opened = 0;
  std::map<std::string, int> refused;
  for (auto& v : viewers) {
    ASSERT_TRUE(v->wait_for("\ntunnels_opened=", 120s)) << v->output() << host.log();
    v->wait_for("\nstay", 2s);  // the refusals are printed before the stay
    opened += std::stoi(result_value(v->output(), "tunnels_opened"));
    for (const auto& line : result_values(v->output(), "tunnels_refused")) {
      const auto space = line.find(' ');
      refused[line.substr(space + 1)] += std::stoi(line.substr(0, space));
    }
  }
  const long fds_held = open_descriptors(host.pid());
  std::printf("limit %lu: %d tunnels open, %ld descriptors in use\n", static_cast<unsigned long>(most), opened,
              fds_held);
  EXPECT_GT(opened, 0);
  EXPECT_EQ(opened + refused["tunnel.unavailable"], 400) << host.log();
  EXPECT_LE(fds_held, static_cast<long>(most) - 32);

  LocalClient app(host.data() / "run" / "control.sock");
  ASSERT_TRUE(app.connected()) << host.log();
  EXPECT_TRUE(app.open({lv1::LocalTopic::LOCAL_TOPIC_SESSIONS})) << host.log();
  const auto after = host.viewer({"--name", "beside-the-tunnels", "--terminal", "echo kova"});
  EXPECT_EQ(after.code, 0) << after.out << host.log();
  EXPECT_EQ(result_value(after.out, "exit"), "0") << after.out;
  const std::string audit = slurp(host.data() / "audit.log");
  EXPECT_NE(audit.find("beside-the-tunnels"), std::string::npos) << audit;
  for (auto& v : viewers) v->signal(SIGTERM);
  for (auto& v : viewers) EXPECT_TRUE(v->wait_exit(30s).has_value());
  ASSERT_FALSE(::kill(host.pid(), 0) != 0) << host.log();
  EXPECT_EQ(host.log().find("runtime error"), std::string::npos) << host.log();
}

// One viewer holds as many tunnels as the daemon lets it against a limit of
// 256 descriptors: its session takes no more than half of what is spare, so
// that another viewer still keeps the terminals it asks for (its session's
// bound, 32, not a few) and a third one's download goes through, while the
// first still holds its tunnels.
TEST(DescriptorBoundsE2e, OneSessionsTunnelsLeaveOtherSessionsTheirShare) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  const rlim_t most = limit_descriptors(host.pid(), 256);
  ASSERT_GT(most, 0u) << std::strerror(errno);
  HoldingServer service;
  Process holder(host.viewer_args({"--held-tunnels", fmt::format("200:{}", service.port()), "--stay", "90"}));
  ASSERT_TRUE(holder.wait_for("\ntunnels_opened=", 120s)) << holder.output() << host.log();
  const int tunnels = std::stoi(result_value(holder.output(), "tunnels_opened"));
  EXPECT_GT(tunnels, 0);
  EXPECT_LT(tunnels, 200);

  const auto terminals = host.viewer(
      {"--keys", (host.scratch() / "keys-terminals").string(), "--kept-terminals", "40"}, 180s);
  // Eight of its forty are refused, which the viewer reports as work not done.
  ASSERT_EQ(terminals.code, 1) << terminals.out << host.log();
  EXPECT_EQ(std::stoi(result_value(terminals.out, "terminals_opened")), 32) << terminals.out;
  EXPECT_EQ(refusals(terminals.out), (std::map<std::string, int>{{"terminal.session_limit", 8}})) << terminals.out;

  const fs::path local = host.scratch() / "local";
  fs::create_directories(local);
  const auto bytes = random_bytes(300'000, 9);
  write_bytes(host.home() / "beside-the-tunnels.bin", bytes);
  const auto down = host.viewer({"--keys", (host.scratch() / "keys-download").string(), "--download",
                                 (host.home() / "beside-the-tunnels.bin").string(), "--to", (local / "back.bin").string()});
  ASSERT_EQ(down.code, 0) << down.out << host.log();
  EXPECT_EQ(read_bytes(local / "back.bin"), bytes);
  std::printf("limit %lu: one session held %d tunnels; another kept %s terminals; a download of %zu bytes went through\n",
              static_cast<unsigned long>(most), tunnels, result_value(terminals.out, "terminals_opened").c_str(),
              bytes.size());
  holder.signal(SIGTERM);
  EXPECT_TRUE(holder.wait_exit(30s).has_value());
}

// More tunnels at once than the link holds streams: the ones past the host's
// stream limit are given up together once nothing more comes, counted and
// said with the limit, rather than waited for one after another without end.
TEST(DescriptorBoundsE2e, TunnelsPastTheStreamLimitEndWithACount) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host;
  ASSERT_TRUE(host.ready()) << host.log();
  HoldingServer service;
  const auto v = host.viewer({"--held-tunnels", fmt::format("300:{}", service.port())}, 120s);
  ASSERT_FALSE(result_value(v.out, "tunnels_opened").empty()) << v.out << host.log();
  const int opened = std::stoi(result_value(v.out, "tunnels_opened"));
  EXPECT_GT(opened, 200) << v.out;
  EXPECT_LT(opened, 300) << v.out;
  EXPECT_NE(result_value(v.out, "tunnels_unanswered").find(" no stream within 10 s"), std::string::npos) << v.out;
  // The host's stream limit, the control stream's place in it, and what
  // that leaves for tunnels.
  EXPECT_NE(v.out.find("no stream within 10 s (the host allows 256 open streams a connection: the control stream "
                       "and at most 255 tunnels)"),
            std::string::npos)
      << v.out;
  EXPECT_EQ(v.code, 1) << v.out;
  EXPECT_NE(v.out.find(fmt::format("{} of 300 tunnels did not open", 300 - opened)), std::string::npos) << v.out;
}

TEST(TunnelPolicyE2e, EmptyAllowListRefusesEveryTunnel) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host("tunnel_allow = []\n");
  ASSERT_TRUE(host.ready()) << host.log();
  EchoServer echo;
  for (const std::string target : {"127.0.0.1", "localhost", "[::1]"}) {
    const auto v = host.viewer({"--tunnel", fmt::format("{}:{}", target, echo.port())});
    EXPECT_EQ(v.code, 1) << target << "\n" << v.out << host.log();
    EXPECT_EQ(result_value(v.out, "tunnel"), "refused") << target << "\n" << v.out;
    EXPECT_EQ(result_value(v.out, "tunnel_error"), "tunnel.destination_not_allowed") << target << "\n" << v.out;
  }
  EXPECT_EQ(echo.connections(), 0);
}

// The fake agent's screenshot is the PNG of the synthetic picture, time bar
// included.
TEST_F(FeaturesE2e, ScreenshotIsThePngOfTheSyntheticPicture) {
  const fs::path file = host_->scratch() / "synthetic-screenshot.png";
  const auto v = host_->viewer({"--screenshot", file.string()});
  ASSERT_EQ(v.code, 0) << v.out << host_->log();
  unsigned width = 0, height = 0;
  ASSERT_EQ(std::sscanf(result_value(v.out, "size").c_str(), "%ux%u", &width, &height), 2) << v.out;
  const auto drawn = screenshot_bar(slurp(file), width, height);
  ASSERT_TRUE(drawn.has_value()) << "the screenshot is not a PNG of the picture with its time bar";
  EXPECT_LT(ms_since(*drawn), 60'000);
}

// With one viewer allowed, a viewer whose link is lost comes back with its
// token while the host still counts the old session: it is resumed into that
// session's slot, and the slot stays the only one. The old session has sent
// for a while (the audio, and the pictures the viewer sets aside meanwhile),
// and the viewer carries what it received over: the resumed session numbers
// on from the old one, so its pictures decode at once and its rate does not
// fall to the floor, as it did for a session numbered from the start again.
TEST(ViewerLimitE2e, ResumeOverALostLinkKeepsTheOnlySlot) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  SharedHost host("max_viewers = 1\n");
  ASSERT_TRUE(host.ready()) << host.log();
  const auto from = host.log().size();
  Process first(host.viewer_args({"--audio", "2", "--resume-dropped", "--decode", "--stay", "8"}));
  ASSERT_TRUE(first.wait_for("resumed=1", 90s)) << first.output() << host.log();
  // The daemon logs the resumed session from its own task, which may come
  // after the viewer has said so.
  EXPECT_TRUE(host.wait_for("resumed=yes", 30s, from)) << host.log();

  const auto second = host.viewer({});
  EXPECT_EQ(second.code, 1) << second.out;
  EXPECT_NE(second.out.find("CLOSE_REASON_POLICY host.max_viewers"), std::string::npos) << second.out;

  EXPECT_EQ(first.wait_exit(60s), 0) << first.output() << host.log();
  first.wait_for("\x01never", 1s);  // the rest of the output
  const std::string out = first.output();
  const auto f = video_fields(out);
  ASSERT_FALSE(f.empty()) << out;
  EXPECT_GT(number(f, "frames_decoded"), 0) << out;
  EXPECT_GE(number(f, "key_frames"), 1) << out;
  EXPECT_EQ(number(f, "decode_errors"), 0) << out;
  EXPECT_EQ(number(f, "frames_lost"), 0) << out;
  // The resumed session's rate, as the host reports it, never at the floor.
  const std::string resumed = out.substr(out.find("resumed=1"));
  const auto stats = result_values(resumed, "host_stats");
  EXPECT_FALSE(stats.empty()) << out;
  for (const auto& line : stats) EXPECT_EQ(line.find("target_kbps=100 "), std::string::npos) << out;
}

}  // namespace
