// What a newcomer meets first: kova-viewer's and kova-hostd's help, the
// viewer's messages for a bad command line, a host key that does not match, a
// host that does not answer and one that closes the connection with a
// reason; the development host's connect line under a quiet log filter and
// the programs' own names in ps; and the viewer of an X desktop, which has no
// time bar.
#include "dev_desktop.hpp"
#include "e2e_support.hpp"

namespace {

using namespace kova_e2e;

const fs::path kDesktopScript = KOVA_E2E_DEV_DESKTOP;
const std::string kSomeKey(64, 'a');

// The viewer's standard output alone, and its exit status.
Ran viewer_stdout(const std::string& args) {
  return run({"/bin/sh", "-c", kViewer.string() + " " + args + " 2>/dev/null"}, 30s);
}

TEST(NewcomerE2e, HelpListsEveryOptionOnStandardOutput) {
  NEED(kViewer);
  const auto help = viewer_stdout("--help");
  ASSERT_EQ(help.code, 0) << help.out;
  for (const std::string option :
       {"--host ADDR:PORT", "--host-key HEX", "--keys DIR", "--password P", "--totp CODE", "--approval", "--grant",
        "--stay SECONDS", "--show", "--decode", "--window", "--save-png FILE", "--frame N", "--send-input", "--fps N",
        "--drop FROM_MS+FOR_MS", "--name NAME", "--terminal CMD", "--tunnel [HOST:]PORT", "--upload FILE",
        "--download PATH", "--to FILE", "--clip-text TEXT", "--clip-image PNG", "--read-clip", "--chat TEXT",
        "--screenshot FILE", "--audio SECONDS", "--resume", "--join", "--help"}) {
    // One line each, with its explanation beside it.
    const auto at = help.out.find("\n  " + option + " ");
    ASSERT_NE(at, std::string::npos) << option << "\n" << help.out;
    const auto end = help.out.find('\n', at + 1);
    EXPECT_GT(end - at, option.size() + 20) << option;
  }
}

// kova-hostd --help says what each option sets: no option stands there bare.
TEST(NewcomerE2e, DaemonHelpExplainsEveryOption) {
  NEED(kHostd);
  const auto help = run({kHostd.string(), "--help"}, 30s);
  ASSERT_EQ(help.code, 0) << help.out;
  std::istringstream lines(help.out);
  std::size_t options = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto dashes = line.find("--");
    if (!line.starts_with("  ") || dashes == std::string::npos || line.find_first_not_of(' ') + 4 < dashes) continue;
    ++options;
    // The option and its value name, then at least two spaces and a text.
    const auto gap = line.find("  ", dashes);
    EXPECT_TRUE(gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos) << line;
  }
  EXPECT_EQ(options, 19u) << help.out;  // seventeen, --help and --version
  EXPECT_NE(help.out.find("--data-dir <DATA_DIR>          Folder of the daemon's state"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--signal-url <SIGNAL_URL>      Signalling server to register with"), std::string::npos)
      << help.out;
}

TEST(NewcomerE2e, BadCommandLinesNameTheOptionAndTheReason) {
  NEED(kViewer);
  const std::string host = "--host 127.0.0.1:9 --host-key " + kSomeKey;
  struct Case {
    std::string args;
    std::vector<std::string> said;
    std::string env = "";  // put before the viewer's path
  };
  const std::string no_display = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM";
  const std::vector<Case> cases = {
      {"--host localhost:4433 --host-key " + kSomeKey + " --password p", {"--host", "names are not looked up"}},
      {"--host 127.0.0.1 --host-key " + kSomeKey + " --password p", {"--host", "no port"}},
      {"--host 127.0.0.1:9 --host-key 3fa1 --password p", {"--host-key 3fa1", "64 hex digits"}},
      {host + " --password p --tunnel abc", {"--tunnel abc", "PORT"}},
      {host + " --password p --audio 0", {"--audio 0", "from 1"}},
      {host + " --password p --download /etc/hostname", {"--download needs --to"}},
      {host, {"no way to log in", "--password", "--approval", "--grant"}},
      {host + " --password p --upload /nonexistent/kova-upload", {"--upload /nonexistent/kova-upload: no such file"}},
      {host + " --password p --frobnicate", {"unknown option '--frobnicate'"}},
      // Work that only happens during a decoding stay is refused without one,
      // rather than left undone with exit status 0.
      {host + " --password p --decode --save-png x.png", {"--save-png needs --stay"}},
      {host + " --password p --stay 3 --save-png x.png", {"--save-png needs --decode"}},
      {host + " --password p --decode --send-input", {"--send-input needs --stay"}},
      {host + " --password p --decode --ping 50", {"--ping needs --decode and --stay"}},
      {host + " --password p --stay 3 --ping 50", {"--ping needs --decode and --stay"}},
      {host + " --password", {"--password needs a value"}},
      // Options that only shape another one are refused without it, rather
      // than silently ignored.
      {host + " --password p --decode", {"--decode needs --stay"}},
      {host + " --password p --decode --stay 3 --frame 5", {"--frame N goes with --save-png"}},
      {host + " --password p --show --stay 3 --drop 100+200", {"--drop needs --decode"}},
      {host + " --password p --upload-part 3", {"--upload-part applies to the --upload FILE options after it"}},
      {host + " --password p --upload /etc/hostname --upload-manifest", {"--upload-manifest applies to"}},
      {host + " --password p --upload-transfer 7", {"--upload-transfer applies to"}},
      {host + " --password p --watch --chat hi", {"--watch runs beside --upload and --download only, not beside --chat"}},
      {host + " --approval --totp 123456", {"--totp goes with --password"}},
      // A window with no display to open it on, or one that does not answer,
      // is said before anything starts (Qt would abort the process).
      {host + " --password p --window", {"--window needs a display (DISPLAY is not set)"}, no_display},
      {host + " --password p --window", {"--window cannot open the display DISPLAY=:74"},
       no_display + " DISPLAY=:74"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = run({"/bin/sh", "-c", c.env + " " + kViewer.string() + " " + c.args}, 30s);
    ASSERT_TRUE(r.code.has_value());
    EXPECT_EQ(*r.code, 2) << r.out;
    for (const auto& text : c.said) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(r.out.find("usage:"), std::string::npos) << "a bare synopsis instead of the reason";
  }
}

TEST(NewcomerE2e, QuietLogStillGivesTheConnectLineAndTheViewerSaysWhyItCannotConnect) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  HostFiles files;
  files.with_agent();
  Process hostd(files.hostd_args(), {{"KOVA_LOG", "warn"}, {"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host port=", kStartLimit)) << hostd.output();
  const auto h = dev_host(hostd.output());
  ASSERT_TRUE(h.has_value()) << hostd.output();

  // The programs keep their own names in ps and for pgrep.
  EXPECT_EQ(slurp(fs::path("/proc") / std::to_string(hostd.pid()) / "comm"), "kova-hostd\n");
  std::vector<pid_t> agents;
  for (const auto until = Clock::now() + kStartLimit; agents.empty() && Clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    agents = children_named(hostd.pid(), "kova-agent");
  }
  ASSERT_FALSE(agents.empty()) << hostd.output();
  std::this_thread::sleep_for(500ms);  // past its start-up
  EXPECT_EQ(slurp(fs::path("/proc") / std::to_string(agents.front()) / "comm"), "kova-agent\n");

  // Another key than the host's: both keys are shown.
  DevHost wrong = *h;
  wrong.key = kSomeKey;
  const auto mismatch = run(files.viewer_args(wrong, kPassword), 60s);
  ASSERT_TRUE(mismatch.code.has_value());
  EXPECT_EQ(*mismatch.code, 1) << mismatch.out;
  EXPECT_NE(mismatch.out.find("the host's key does not match the one given"), std::string::npos) << mismatch.out;
  EXPECT_NE(mismatch.out.find(kSomeKey), std::string::npos) << mismatch.out;
  EXPECT_NE(mismatch.out.find(h->key), std::string::npos) << mismatch.out;

  // A port where nothing answers.
  DevHost nobody = *h;
  nobody.port = closed_port();
  const auto silent = run(files.viewer_args(nobody, kPassword), 60s);
  ASSERT_TRUE(silent.code.has_value());
  EXPECT_EQ(*silent.code, 1) << silent.out;
  EXPECT_NE(silent.out.find(fmt::format("no answer from 127.0.0.1:{} within", nobody.port)), std::string::npos)
      << silent.out;

  // The right key still connects.
  const auto admitted = files.viewer(*h, kPassword);
  EXPECT_EQ(admitted.code, 0) << admitted.out;
  expect_orderly_stop(hostd);
}

// A host whose console has no agent admits the viewer, then closes the
// connection with a code and the reason: the viewer prints that reason, not
// only that the control stream ended.
TEST(NewcomerE2e, TheViewerPrintsTheReasonTheHostClosedWith) {
  NEED(kHostd, kViewer, kWorker);
  HostFiles files;  // no agent: nobody holds the console
  Process hostd(files.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host port=", kStartLimit)) << hostd.output();
  const auto h = dev_host(hostd.output());
  ASSERT_TRUE(h.has_value()) << hostd.output();
  const auto refused = run(files.viewer_args(*h, kPassword, {"--stay", "2"}), 60s);
  ASSERT_TRUE(refused.code.has_value());
  EXPECT_EQ(*refused.code, 1) << refused.out;
  EXPECT_NE(refused.out.find("auth=accepted"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("the host closed the connection (code 3): no console user"), std::string::npos)
      << refused.out << hostd.output();
  expect_orderly_stop(hostd);
}

// Viewers started together on a key folder that holds no key yet: one of
// them makes the device key and the others load it, so every one is
// admitted under the same key. The folder also holds what five earlier
// viewers killed between writing their key and renaming it left, each a copy
// of a key: the viewers' stores remove those, and none of each other's.
TEST(NewcomerE2e, ViewersStartedTogetherOnANewKeyFolderShareOneKey) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  HostFiles files;
  files.with_agent();
  fs::create_directories(files.keys);
  fs::permissions(files.keys, fs::perms::owner_all);
  for (int i = 0; i < 5; ++i) {
    const auto left = files.keys / fmt::format("kova-identity-p256.{:016x}.tmp", 0x5eed0000u + i);
    std::ofstream(left) << "an earlier viewer's key " << i;
    fs::permissions(left, fs::perms::owner_read | fs::perms::owner_write);
  }
  Process hostd(files.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host port=", kStartLimit)) << hostd.output();
  const auto h = dev_host(hostd.output());
  ASSERT_TRUE(h.has_value()) << hostd.output();
  // Fewer than the attempts that lock a key: each login counts as one until
  // it succeeds.
  constexpr int kViewers = 3;
  std::vector<Ran> runs(kViewers);
  std::vector<std::thread> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.emplace_back([&, v] { runs[v] = run(files.viewer_args(*h, kPassword), 60s); });
  }
  for (auto& t : viewers) t.join();
  for (const Ran& r : runs) {
    ASSERT_TRUE(r.code.has_value());
    EXPECT_EQ(*r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("cannot load or make the device key"), std::string::npos) << r.out;
  }
  const std::string key = slurp(files.keys / "kova-identity-p256");
  EXPECT_FALSE(key.empty());
  std::size_t stored = 0;
  for (const auto& e : fs::directory_iterator(files.keys)) stored += e.path().filename() != "key.lock";
  EXPECT_EQ(stored, 1u) << "one key, no temporary file left";
  expect_orderly_stop(hostd);
}

// Work asked for and not done ends with exit status 1 and says why: a
// decoding stay that got no picture (a terminal session shows no screen),
// held tunnels of which none opened, and an action that failed, which ends
// the session before its stay: that stay is not reported as a second fault.
TEST(NewcomerE2e, WorkNotDoneExitsNonZeroWithTheReason) {
  NEED(kHostd, kAgent, kViewer, kWorker);
  HostFiles files;
  files.with_agent();
  Process hostd(files.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host port=", kStartLimit)) << hostd.output();
  const auto h = dev_host(hostd.output());
  ASSERT_TRUE(h.has_value()) << hostd.output();
  struct Case {
    std::vector<std::string> args;
    std::string said;
    std::string not_said = "";
  };
  const std::vector<Case> cases = {
      {{"--purpose", "terminal", "--decode", "--stay", "2"}, "kova-viewer: no picture: "},
      {{"--held-tunnels", fmt::format("3:{}", closed_port())}, "kova-viewer: 3 of 3 tunnels did not open: "},
      {{"--tunnel", std::to_string(closed_port()), "--decode", "--stay", "2"}, "kova-viewer: tunnel: refused",
       "no picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto r = run(files.viewer_args(*h, kPassword, c.args), 90s);
    ASSERT_TRUE(r.code.has_value());
    EXPECT_EQ(*r.code, 1) << r.out;
    EXPECT_NE(r.out.find("session=ready"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    if (!c.not_said.empty()) {
      EXPECT_EQ(r.out.find(c.not_said), std::string::npos) << r.out;
    }
  }
  expect_orderly_stop(hostd);
}

TEST(NewcomerE2e, DecodingAnXDesktopWithoutTimeBarSucceedsAndShowsNoLatency) {
  NEED(kHostd, kAgent, kViewer, kWorker, kDesktopScript);
  if (const auto tool = missing_desktop_tool(); !tool.empty()) GTEST_SKIP() << tool << " is missing";
  DevDesktop desktop(kDesktopScript);
  const std::string& display = desktop.display();
  ASSERT_FALSE(display.empty()) << desktop.process().output();

  HostFiles files;
  files.with_agent();
  Process hostd({kHostd.string(), "--dev", "--no-lan", "--spawn-children", "--bin-dir", files.bin.string(),
                 "--data-dir", files.data.string()},
                {{"DISPLAY", display}, {"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host port=", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto h = dev_host(hostd.output());
  ASSERT_TRUE(h.has_value());

  const auto r = run(files.viewer_args(*h, kPassword, {"--decode", "--stay", "3"}), 90s);
  EXPECT_EQ(r.code, 0) << r.out;
  const auto video = r.out.find("video: ");
  ASSERT_NE(video, std::string::npos) << r.out;
  const auto line = r.out.substr(video, r.out.find('\n', video) - video);
  EXPECT_NE(line.find(" bars_read=0 "), std::string::npos) << line;
  EXPECT_NE(line.find(" decode_errors=0 "), std::string::npos) << line;
  EXPECT_EQ(line.find(" frames_decoded=0 "), std::string::npos) << line;
  EXPECT_EQ(line.find("latency"), std::string::npos) << "a latency without a time bar: " << line;
  expect_orderly_stop(hostd);
}

}  // namespace
