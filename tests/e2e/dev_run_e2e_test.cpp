// scripts/dev-run as a newcomer uses it: the command it prints connects as
// printed, whatever password an earlier start gave the daemon, a password
// file it cannot use is refused with what to do, a signalling server that
// does not answer is named as the reason no command comes, and it offers no
// window on the X display the host captures.
#include "e2e_support.hpp"

namespace {

using namespace kova_e2e;

const fs::path kDevRun = KOVA_E2E_DEV_RUN;
// The build folder the programs come from, as `make run` gives it.
const fs::path kBuild = kHostd.parent_path().parent_path().parent_path();

// One start of dev-run in `folder` (its build/dev lives there), stopped with
// Ctrl-C as a person stops it; its process group ends with it. Unless told
// that no command will come, it waits for the printed command.
class DevRun {
 public:
  DevRun(const fs::path& folder, std::vector<std::string> args, std::map<std::string, std::string> env,
         bool command_comes = true)
      : process_(command(folder, args), with_defaults(std::move(env))) {
    if (!command_comes) return;
    const auto at = process_.wait_for("dev-run: connect with:\n", kStartLimit);
    if (!at || !process_.wait_for("dev-run: (", 10s, *at)) return;
    const auto out = process_.output();
    const auto begin = out.find('\n', *at) + 1;
    command_ = out.substr(begin, out.find('\n', begin) - begin);
  }
  ~DevRun() {
    ::kill(-process_.pid(), SIGINT);
    (void)process_.wait_exit(20s);
    ::kill(-process_.pid(), SIGKILL);  // whatever is left of its group
  }

  // The printed viewer command, "" when none came.
  const std::string& printed() const { return command_; }
  bool said(const std::string& text, Clock::duration limit = 10s) { return process_.wait_for(text, limit).has_value(); }
  std::string output() const { return process_.output(); }
  // Its exit status when it ends by itself within `limit`.
  std::optional<int> exit_code(Clock::duration limit) { return process_.wait_exit(limit); }

 private:
  static std::vector<std::string> command(const fs::path& folder, const std::vector<std::string>& args) {
    std::string line = "cd '" + folder.string() + "' && exec '" + kDevRun.string() + "'";
    for (const auto& a : args) line += " '" + a + "'";
    return {"/bin/sh", "-c", line};
  }
  static std::map<std::string, std::string> with_defaults(std::map<std::string, std::string> env) {
    env.try_emplace("DISPLAY", "");
    return env;
  }

  Process process_;
  std::string command_;
};

// The printed command run from the folder dev-run ran in, staying 3 s: long
// enough for a first key frame from a daemon slowed by a race checker.
Ran run_printed(const fs::path& folder, const std::string& printed) {
  return run({"/bin/sh", "-c", "cd '" + folder.string() + "' && " + printed + " --stay 3"}, 90s);
}

// A start without a password made one; a start with KOVA_HOST_DEV_PASSWORD
// gave the daemon another; the next start without one must print that one
// and give the daemon nothing; a password written into build/dev/dev-password
// by hand is the one the next start prints and gives, also when an editor on
// Windows ended its line with CR LF. The daemon's line that it was given one
// says where the password came from.
TEST(DevRunE2e, PrintedCommandCarriesThePasswordTheDaemonHolds) {
  NEED(kHostd, kAgent, kViewer, kWorker, kDevRun);
  TempDir folder;
  const std::string given = "given-dev-password-7";
  struct Start {
    std::map<std::string, std::string> env;
    std::string password;  // empty: any
    std::string edit;      // written into build/dev/dev-password before the start
    bool gives;            // the daemon is given the password
    std::string origin;    // where the line that it was given says it came from
  };
  const std::string made = "development password set: made on this first start and kept in build/dev/dev-password";
  const std::string from_env = "development password set from KOVA_HOST_DEV_PASSWORD";
  const std::string from_file = "development password set from build/dev/dev-password";
  // The last one holds what a shell would take apart: the printed line must
  // still run as printed.
  const std::string awkward = "it's $HOME \"7\"";
  const std::string edited = "edited-by-hand-9";
  const std::string crlf = "Hand-crlf-7";
  const std::vector<Start> starts = {{{}, "", "", true, made},
                                     {{{"KOVA_HOST_DEV_PASSWORD", given}}, given, "", true, from_env},
                                     {{}, given, "", false, ""},
                                     {{}, edited, edited + "\n", true, from_file},
                                     {{}, edited, "", false, ""},
                                     {{}, crlf, crlf + "\r\n", true, from_file},
                                     {{{"KOVA_HOST_DEV_PASSWORD", awkward}}, awkward, "", true, from_env}};
  // The password in single quotes, each ' in it closed, escaped and opened again.
  auto quoted = [](const std::string& p) {
    std::string q = "'";
    for (const char c : p) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(fmt::format("start {}", i + 1));
    if (!starts[i].edit.empty()) std::ofstream(folder.path() / "build/dev/dev-password") << starts[i].edit;
    DevRun dev(folder.path(), {kBuild.string()}, starts[i].env);
    ASSERT_FALSE(dev.printed().empty()) << dev.output();
    EXPECT_EQ(dev.output().find("development password set") != std::string::npos, starts[i].gives) << dev.output();
    if (!starts[i].origin.empty()) {
      EXPECT_NE(dev.output().find(" WARN kova_host::runtime: " + starts[i].origin + "\n"), std::string::npos)
          << dev.output();
    }
    if (!starts[i].password.empty()) {
      EXPECT_NE(dev.printed().find("--password " + quoted(starts[i].password) + " "), std::string::npos)
          << dev.printed();
    }
    // Admitted with the printed password, and pictures decoded. Whether
    // each picture is clean is the viewer tests' to judge: here the daemon
    // may share a machine loaded by a race checker and the whole suite.
    const auto v = run_printed(folder.path(), dev.printed());
    EXPECT_EQ(result_value(v.out, "auth"), "accepted") << dev.printed() << "\n" << v.out << dev.output();
    EXPECT_EQ(result_value(v.out, "session"), "ready") << v.out;
    EXPECT_GT(number(video_fields(v.out), "frames_decoded"), 0) << v.out;
    // The menu-bar app is shown the way to this host's control socket.
    if (built(kBuild / "apps/orvane-kova-host/Orvane Kova Host")) {
      ASSERT_TRUE(dev.said("'\n")) << dev.output();
      const std::string out = dev.output();
      const auto at = out.find("KOVA_HOST_SOCKET=");
      ASSERT_NE(at, std::string::npos) << out;
      const auto socket = out.substr(at + 17, out.find(' ', at) - at - 17);
      EXPECT_TRUE(fs::is_socket(socket)) << socket;
    }
  }
}

// A build/dev/dev-password that holds no usable password is refused before
// the daemon starts, with what to do about it: blank, more than one line
// (also as CR LF lines), or a folder in the file's place.
TEST(DevRunE2e, PasswordFileThatHoldsNoPasswordIsRefusedWithWhatToDo) {
  NEED(kHostd, kDevRun);
  struct Case {
    std::string name;
    std::string text;  // the file's bytes; none: a folder there
    std::string said;
  };
  const std::string file = "build/dev/dev-password";
  const std::vector<Case> cases = {
      {"spaces", "   \t \n", file + " holds no password; write one into it, or remove it for a new one"},
      {"two lines", "first-line-3\nsecond-line-4\n", file + " holds more than one line"},
      {"two CR LF lines", "first-line-3\r\nsecond-line-4\r\n", file + " holds more than one line"},
      {"a folder", "", file + " is a folder, but the development password is kept in a file of that name; remove "
                       "the folder (rm -r " + file + ") for a new password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    fs::create_directories(folder.path() / "build/dev");
    if (c.text.empty()) {
      fs::create_directories(folder.path() / file);
    } else {
      std::ofstream(folder.path() / file, std::ios::binary) << c.text;
    }
    DevRun dev(folder.path(), {kBuild.string()}, {}, false);
    EXPECT_EQ(dev.exit_code(20s), 1) << dev.output();
    EXPECT_NE(dev.output().find("dev-run: " + c.said), std::string::npos) << dev.output();
    EXPECT_EQ(dev.output().find("kova-hostd running"), std::string::npos) << dev.output();
    EXPECT_EQ(dev.output().find("cat:"), std::string::npos) << dev.output();
  }
}

// A signal_url in build/dev/host.toml whose server does not answer (a
// loopback port nobody listens on) keeps the network side down: no command
// comes, and both the daemon's retried line and dev-run say that signal_url
// is why and how to clear it.
TEST(DevRunE2e, UnreachableSignalUrlSaysWhyNoCommandComesAndHowToClearIt) {
  NEED(kHostd, kAgent, kWorker, kDevRun);
  TempDir folder;
  const std::string url = fmt::format("wss://127.0.0.1:{}/x", closed_port());
  fs::create_directories(folder.path() / "build/dev");
  std::ofstream(folder.path() / "build/dev/host.toml")
      << "access_mode = \"unattended\"\nsignal_url = \"" << url << "\"\n";
  {
    DevRun dev(folder.path(), {kBuild.string()}, {}, false);
    ASSERT_TRUE(dev.said("dev-run: to clear it", kStartLimit)) << dev.output();
    const std::string out = dev.output();
    EXPECT_NE(out.find(" ERROR kova_host::runtime: network side not running: signal " + url + ": "), std::string::npos)
        << out;
    EXPECT_NE(out.find("; no viewer can connect while the network side is down for signal_url: change or clear it "
                       "in the app (the next try uses that), or remove the signal_url line from build/dev/host.toml "
                       "and start kova-hostd again retry_in=2s\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("dev-run: no viewer can connect yet, so there is no command to print: the network side is "
                       "down because signal_url in build/dev/host.toml (" + url + ")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("dev-run: to clear it, change or clear signal_url in the menu-bar app (the daemon's next try "
                       "uses that), or remove the signal_url line from build/dev/host.toml and start again"),
              std::string::npos)
        << out;
    // The retry goes on; dev-run says its piece once.
    ASSERT_TRUE(dev.said("retry_in=4s", 20s)) << dev.output();
    EXPECT_EQ(dev.output().find("dev-run: to clear it"), dev.output().rfind("dev-run: to clear it"));
    EXPECT_EQ(dev.output().find("dev-run: connect with:"), std::string::npos) << dev.output();
  }
}

// With DISPLAY set, `make run` offers a window on it; `make run-x11` captures
// that display, so it offers none and says why.
TEST(DevRunE2e, NoWindowOnTheDisplayTheHostCaptures) {
  NEED(kHostd, kAgent, kViewer, kWorker, kDevRun);
  TempDir folder;
  {
    DevRun dev(folder.path(), {kBuild.string()}, {{"DISPLAY", ":97"}});
    ASSERT_FALSE(dev.printed().empty()) << dev.output();
    EXPECT_NE(dev.printed().find("--window"), std::string::npos) << dev.printed();
  }
  DevRun dev(folder.path(), {"--x11", kBuild.string()}, {{"DISPLAY", ":97"}});
  ASSERT_FALSE(dev.printed().empty()) << dev.output();
  EXPECT_EQ(dev.printed().find("--window"), std::string::npos) << dev.printed();
  EXPECT_TRUE(dev.said("DISPLAY=:97 is the display the host captures")) << dev.output();
}

}  // namespace
