// MacPlatform's console, power, input, layout, text-focus and cursor
// operations on the platform layer's fakes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include <fmt/format.h>

#include "kova/v1/command.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova_agent/mac_platform.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_agent/power.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/notify.hpp"
#include "kova_test/fake_accessibility.hpp"
#include "kova_test/input_events.hpp"
#include "kova_test/fake_capture.hpp"
#include "kova_test/fake_command.hpp"
#include "kova_test/fake_cursor.hpp"
#include "kova_test/fake_display.hpp"
#include "kova_test/fake_inject.hpp"
#include "kova_test/fake_login_session.hpp"

namespace kova_agent {
namespace {

namespace ipc = kova_wire::compact::ipc;
namespace inject = kova_host_macos::inject;
namespace ax = kova_host_macos::accessibility;
using kova_host_macos::display::SystemDisplay;
using kova_host_macos::display::SystemMode;
using kova_test::FakeDisplayPort;

// Takes the size in points and derives the mode's pixel size by multiplying with the scale and
// truncating, so 1512×982 at scale 2.0 becomes a 3024×1964 pixel mode that still reports a width
// of 1512 points. The refresh rate only enters the mode, which lets a test change it and nothing
// else.
FakeDisplayPort::Display screen(std::uint32_t id, double x, double y, double w, double h, bool main, double scale,
                                double hz = 60) {
  const auto pw = static_cast<std::uint32_t>(w * scale), ph = static_cast<std::uint32_t>(h * scale);
  return FakeDisplayPort::Display{SystemDisplay{id, x, y, w, h, main},
                                  SystemMode{pw, ph, static_cast<std::uint32_t>(w), hz, 0}, {}, 0};
}

// A Retina main display (1512×982 points) and a 1920×1080 display right of it.
std::vector<FakeDisplayPort::Display> two_screens() {
  // In layout pixels the second display starts at x = 3024, the pixel width of the first, although
  // it starts at 1512 in global points. Many expected numbers below rest on this: global x 1600 is
  // 88 points into the second display, so layout x is 3024 + 88 = 3112.
  return {screen(1, 0, 0, 1512, 982, true, 2.0), screen(2, 1512, 0, 1920, 1080, false, 1.0)};
}

// A MacPlatform wired to fakes that the test also holds. The ports are shared pointers, so a test
// can change a fake after construction and the platform sees it on its next call.
struct MacRig {
  explicit MacRig(std::vector<FakeDisplayPort::Display> screens = two_screens()) {
    // The displays must be set before the platform is built: the platform takes its first layout,
    // generation 1, from this list, and later layout checks compare against it.
    displays->set_displays(std::move(screens));
    mac_capture::CaptureDeps deps;
    deps.backend = std::make_shared<kova_test::FakeCaptureBackend>();
    deps.displays = displays;
    deps.clock = &clock;
    MacPorts ports;
    ports.session = session;
    ports.permissions = permissions;
    ports.commands = commands;
    ports.poster = poster;
    ports.accessibility = accessibility;
    ports.cursor = cursor;
    ports.clock = &clock;
    // 501 is the user id that the power table below expects back in the arguments of action 2.
    platform = std::make_unique<MacPlatform>(nullptr, 501, std::move(deps), std::string(), std::move(ports));
  }
  // The destructor body runs before the members are destroyed, so the session is stopped while the
  // platform still exists.
  ~MacRig() { session->stop(); }

  // Every message queued since the last call.
  std::vector<AgentMessage> drain() {
    // Never waits: the loop ends as soon as try_recv finds the queue empty.
    std::vector<AgentMessage> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // Empties the whole queue and keeps just the messages of type T. The others are dropped, so a
  // test that needs two message types from the same ticks has to use drain() once instead.
  template <class T>
  std::vector<T> drain_of() {
    std::vector<T> out;
    for (auto& m : drain())
      if (auto* v = std::get_if<T>(&m)) out.push_back(std::move(*v));
    return out;
  }

  // The platform gets this clock as a plain pointer. Members are destroyed in reverse order, so
  // the clock has to stay declared before the platform to outlive it.
  kova_rt::ManualClock clock;
  std::shared_ptr<FakeDisplayPort> displays = std::make_shared<FakeDisplayPort>();
  std::shared_ptr<kova_test::FakeLoginSession> session = std::make_shared<kova_test::FakeLoginSession>();
  std::shared_ptr<kova_host_macos::SwitchPermissions> permissions = std::make_shared<kova_host_macos::SwitchPermissions>();
  std::shared_ptr<kova_test::FakeCommandPort> commands = std::make_shared<kova_test::FakeCommandPort>();
  std::shared_ptr<kova_test::RecordingPoster> poster = std::make_shared<kova_test::RecordingPoster>();
  std::shared_ptr<kova_test::FakeAccessibility> accessibility = std::make_shared<kova_test::FakeAccessibility>();
  std::shared_ptr<kova_test::FakeCursorPort> cursor = std::make_shared<kova_test::FakeCursorPort>();
  std::unique_ptr<MacPlatform> platform;
  // Bounded queue standing in for the agent's outgoing one. Tests that need it full make a smaller
  // channel of their own.
  std::pair<kova_rt::mpsc::Sender<AgentMessage>, kova_rt::mpsc::Receiver<AgentMessage>> channel =
      kova_rt::mpsc::channel<AgentMessage>(kOutgoingCapacity);
  // These refer into the pair above and must stay declared after it.
  kova_rt::mpsc::Sender<AgentMessage>& tx = channel.first;
  kova_rt::mpsc::Receiver<AgentMessage>& rx = channel.second;
};

std::string bytes_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The two numbers after the user id are easy to swap: first the audit session, which is what the
// platform matches on, then the session id it reports.
kova_host_macos::ConsoleSession entry(std::string uuid, std::uint32_t uid, std::uint32_t audit, std::uint32_t id,
                                      bool on_console) {
  return kova_host_macos::ConsoleSession{"user", std::move(uuid), uid, audit, id, on_console, true};
}

// --- Console session, permissions, probe, watch -------------

TEST(MacConsole, ConsoleSessionIsTheEntryOfOurAuditSession) {
  // The platform's own user id is 501, which is the first entry's, yet the second entry is
  // expected. The match is on the audit session alone, not on the user or on who holds the
  // console.
  MacRig rig;
  rig.session->set_sessions({entry("U1", 501, 99, 1, true), entry("U2", 502, 100, 2, false)});
  rig.session->set_own_audit_session(100);
  // Ours even though it is not on the console.
  EXPECT_EQ(rig.platform->console_session(), (ConsoleSession{100, 2, "U2", false}));
  // No entry has audit session 7, so there is no console session rather than a fallback to the
  // first entry.
  rig.session->set_own_audit_session(7);
  EXPECT_FALSE(rig.platform->console_session());
  // When the process can't tell its own audit session, nothing can match either.
  rig.session->set_own_audit_session(std::nullopt);
  EXPECT_FALSE(rig.platform->console_session());
}

TEST(MacConsole, PermissionsAndOnConsole) {
  MacRig rig;
  // The fields are screen recording, accessibility and microphone, in that order. The microphone
  // is optional: it stays empty until a state is set, which is different from a refusal (false).
  EXPECT_EQ(rig.platform->permissions(), (PermissionState{true, true, std::nullopt}));
  rig.permissions->set_microphone(false);
  rig.permissions->set_accessibility(false);
  EXPECT_EQ(rig.platform->permissions(), (PermissionState{true, false, false}));
  rig.permissions->set_microphone(true);
  rig.permissions->set_screen_recording(false);
  EXPECT_EQ(rig.platform->permissions(), (PermissionState{false, false, true}));

  // The second field says whether the session is on the console. The third, used by the password
  // and screen lock tests, says whether the screen is locked.
  rig.session->set_current({501, true, false, true});
  EXPECT_TRUE(rig.platform->session_on_console());
  rig.session->set_current({501, false, false, true});
  EXPECT_FALSE(rig.platform->session_on_console());
}

TEST(MacConsole, ProbeRunsTheExecutable) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/kova-agent-probe-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const auto stub = [&](const char* name, const char* body) {
    const auto p = dir / name;
    // The stream is a temporary that closes at the end of this statement. The script is therefore
    // complete and no longer open for writing when it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  };
  // Exit status 0 means granted and another exit status means not granted. A child that dies from
  // a signal or can't be started says nothing about the permission, so the result is unknown. The
  // first stub exits with 4 unless its first argument is --check-screen, so that row also checks
  // the argument.
  struct Case {
    std::filesystem::path exe;
    ScreenProbe want;
  } cases[] = {{stub("yes", "[ \"$1\" = --check-screen ] && exit 0; exit 4"), ScreenProbe::Granted},
               {stub("no", "exit 1"), ScreenProbe::NotGranted},
               {stub("killed", "kill -9 $$"), ScreenProbe::Unknown},
               {dir / "missing", ScreenProbe::Unknown}};
  for (const Case& c : cases) {
    MacPorts ports;
    ports.executable = c.exe;
    // The probe needs only the executable path, so this platform is built without capture
    // dependencies.
    MacPlatform platform(nullptr, 0, std::nullopt, {}, std::move(ports));
    EXPECT_EQ(platform.probe_screen_permission(), c.want) << c.exe;
  }
  std::filesystem::remove_all(dir);
}

TEST(MacConsole, WatchWakesTheNotifier) {
  MacRig rig;
  auto notify = std::make_shared<kova_rt::Notify>();
  ASSERT_TRUE(rig.platform->start_console_watch(notify));
  // Arming the watch must not wake the notifier by itself.
  EXPECT_FALSE(notify->on_notified().poll());
  rig.session->notify();
  // The wait object is created after the notification was raised, so the wake-up has to be kept
  // for a later waiter and not lost.
  EXPECT_TRUE(notify->on_notified().poll());

  MacRig unarmed;
  // If the watch can't be armed, the start call reports false so that the caller knows no wake-ups
  // will come.
  unarmed.session->set_watch(kova_test::FakeLoginSession::Watch::NotArmed);
  EXPECT_FALSE(unarmed.platform->start_console_watch(std::make_shared<kova_rt::Notify>()));
}

// --- Power actions -------------------------------------------

TEST(MacPower, ActionTable) {
  using kova_host_macos::CommandExit;
  using Call = kova_test::FakeCommandPort::Call;
  // Each row gives the action number, what the command port will answer, the one command expected
  // and the resulting error text. In the refused rows the port would answer with success, so the
  // error can only come from the platform turning the action down before it runs anything. Action
  // 9 has no meaning of its own and gets the same text as 5.
  struct Case {
    std::int32_t action;
    std::expected<CommandExit, std::string> result;
    std::optional<Call> call;
    std::string error;  // empty: success
  } cases[] = {
      {0, CommandExit{}, std::nullopt, "unsupported: no power action"},
      {1, CommandExit{}, std::nullopt, "unsupported: lock goes through the console agent"},
      {5, CommandExit{}, std::nullopt, "unsupported: Ctrl+Alt+Del is Windows-only"},
      {9, CommandExit{}, std::nullopt, "unsupported: Ctrl+Alt+Del is Windows-only"},
      {2, CommandExit{}, Call{"/bin/loginctl", {"terminate-user", "501"}}, ""},
      {3, CommandExit{}, Call{"/sbin/shutdown", {"-r", "now"}}, ""},
      {4, CommandExit{}, Call{"/sbin/shutdown", {"-h", "now"}}, ""},
      {3, CommandExit{CommandExit::Kind::Exited, 1}, Call{"/sbin/shutdown", {"-r", "now"}},
       "/sbin/shutdown exited with exit status: 1"},
      {4, CommandExit{CommandExit::Kind::Signalled, 9}, Call{"/sbin/shutdown", {"-h", "now"}},
       "/sbin/shutdown exited with signal: 9 (Killed)"},
      {2, std::unexpected(std::string("Permission denied")), Call{"/bin/loginctl", {"terminate-user", "501"}},
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    MacRig rig;
    rig.commands->set_result(c.result);
    const auto r = rig.platform->power(c.action);
    // Success and failure are folded into one string, so a row with an empty error also fails if
    // the platform reports an error.
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
    if (c.call) {
      // A failed command still counts as exactly one call: there is no retry and no second
      // command.
      EXPECT_EQ(rig.commands->calls(), std::vector<Call>{*c.call});
    } else {
      EXPECT_TRUE(rig.commands->calls().empty());
    }
  }
}

// Host commands without scripted hooks run on the platform's own injector,
// power action and login session.
TEST(MacPower, HostCommandsRunOnThePlatformsOwnPorts) {
  MacRig rig;
  // Encodes the command and passes it through request(), the path a real task takes, so decoding
  // and dispatch are covered too. Success is an empty byte string and failure carries an error
  // text.
  const auto run = [&](const kova::v1::HostCommand& c) {
    const std::string s = c.encode(kova_wire::Profile::Strict);
    return rig.platform->request(AgentTask{ipc::HostCommand{Bytes(s.begin(), s.end())}});
  };
  // power() refuses the lock action, as the table above shows, but as a host command it works: it
  // is carried out by posting the lock shortcut through the injector.
  kova::v1::HostCommand lock;
  lock.set_power(kova::v1::PowerAction::POWER_ACTION_LOCK);
  EXPECT_EQ(run(lock), Bytes{});
  EXPECT_EQ(rig.poster->take().size(), 6u);  // Control, Command, Q down and up

  kova::v1::HostCommand restart;
  restart.set_power(kova::v1::PowerAction::POWER_ACTION_RESTART);
  EXPECT_EQ(run(restart), Bytes{});
  EXPECT_EQ(rig.commands->calls(), (std::vector<kova_test::FakeCommandPort::Call>{{"/sbin/shutdown", {"-r", "now"}}}));

  kova::v1::HostCommand password;
  // The password may be typed only while the session is locked. Otherwise it would go to whatever
  // window is in front.
  password.set_type_os_password("pw");
  rig.session->set_current({501, true, false, true});
  EXPECT_EQ(run(password).error().text(), "the lock screen is not in front");
  // The refusal comes before the first key, so not even part of the password is posted.
  EXPECT_TRUE(rig.poster->take().empty());
  // Only the locked flag differs from the refused attempt.
  rig.session->set_current({501, true, true, true});
  EXPECT_EQ(run(password), Bytes{});
  EXPECT_FALSE(rig.poster->take().empty());
}

// --- Input ---------------------------------------------------

TEST(MacInput, AccessibilityOffRefusesInputButStillReleases) {
  MacRig rig;
  // One key and one button are left down, so that there is something to release once the
  // permission is gone.
  ASSERT_TRUE(rig.platform->inject_input(kova_test::key_event(0x0007'00E1, true)));
  ASSERT_TRUE(rig.platform->inject_input(kova_test::button_event(0, true, 10, 10)));
  // Throws away the press events, so the checks below see only what happens after the permission
  // is turned off.
  rig.poster->take();
  rig.permissions->set_accessibility(false);
  const auto r = rig.platform->inject_input(kova_test::key_event(0x0007'0004, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Accessibility is off: viewers can watch but not control this Mac. Turn on Orvane Kova Host in System "
            "Settings › Privacy & Security › Accessibility.");
  // Pointer moves are refused with the same text as keys.
  EXPECT_EQ(rig.platform->inject_pointer(5, 5, 0).error().text(), r.error().text());
  rig.platform->sync_held_keys({}, 0);  // does nothing without the permission
  EXPECT_TRUE(rig.poster->events().empty());
  rig.platform->release_held_keys();  // releases anyway
  // Keys are released before buttons. The held key 0x0007'00E1 comes out as key code 56, and the
  // left button as a LeftMouseUp.
  const auto released = rig.poster->take();
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(std::get<inject::KeyEvent>(released[0]).code, 56);
  EXPECT_FALSE(std::get<inject::KeyEvent>(released[0]).down);
  EXPECT_EQ(std::get<inject::MouseEvent>(released[1]).type, inject::EventType::LeftMouseUp);
  // The first release cleared the held state, so a second one posts nothing.
  rig.platform->release_held_keys();
  EXPECT_TRUE(rig.poster->events().empty());
}

TEST(MacInput, TheInjectorIsMadeOnFirstUseAndRetriedAfterAFailure) {
  MacRig rig;
  rig.platform->release_held_keys();  // no injector yet: nothing made
  EXPECT_EQ(rig.poster->sources_opened(), 0);
  // With no event source the injector can't be made. The error goes to the caller and the failure
  // isn't remembered, so the next call tries again.
  rig.poster->set_source_available(false);
  auto r = rig.platform->inject_pointer(1, 1, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CGEventSource unavailable");
  rig.poster->set_source_available(true);
  ASSERT_TRUE(rig.platform->inject_pointer(1, 1, 0));
  ASSERT_TRUE(rig.platform->inject_pointer(3, 3, 0));
  // One failed attempt and one that worked. The third pointer call reuses the injector that now
  // exists.
  EXPECT_EQ(rig.poster->sources_opened(), 2);
  // Held keys listed by the viewer stay, the others go; a consumer key maps.
  ASSERT_TRUE(rig.platform->inject_input(kova_test::key_event(0x0007'0004, true)));
  ASSERT_TRUE(rig.platform->inject_input(kova_test::key_event(0x000C'00E9, true)));
  rig.poster->take();
  // Held are 0x0007'0004 and 0x000C'00E9, and the viewer lists 0x000C'00E9 and 0x0007'0005. The
  // first is released because it isn't listed. The listed 0x0007'0005 is not pressed, because
  // syncing only lets keys go.
  rig.platform->sync_held_keys({0x000C'00E9, 0x0007'0005}, 0);
  const auto events = rig.poster->take();
  // A second event would mean that the listed key was released or the unheld one pressed.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<inject::KeyEvent>(events[0]).code, 0);
  // Requests use the same injector.
  ASSERT_TRUE(rig.platform->use_injector([](inject::InjectState& s) { return s.lock_shortcut(); }));
  EXPECT_EQ(rig.poster->take().size(), 6u);
}

// --- Layout -----------------------------------------

TEST(MacLayout, ChangesAreSentOnceWithTheNextGeneration) {
  MacRig rig;
  auto first = rig.platform->displays();
  // Reading the layout doesn't advance the generation. It starts at 1 and rises with each change
  // found.
  EXPECT_EQ(first.generation(), 1u);
  ASSERT_EQ(first.displays().size(), 2u);

  // The injector maps with the list it had when it was made.
  ASSERT_TRUE(rig.platform->inject_pointer(3500, 100, 0));
  // Layout x 3500 lies on the second display, 3500 − 3024 = 476 pixels from its left edge. At
  // scale 1.0 that is 476 points, added to the display's global origin of 1512.
  EXPECT_EQ(std::get<inject::MouseEvent>(rig.poster->take().back()).location, (inject::GlobalPoint{1512 + 476, 100}));

  // The list is the one the platform started with, so neither check may send anything.
  rig.platform->check_layout(rig.tx);
  rig.platform->check_layout(rig.tx);
  EXPECT_TRUE(rig.drain().empty());

  // Each step is compared with the step before it and not with the starting list, so the order
  // matters. The 120 Hz of the first step is kept in the later ones, so that the second step
  // changes nothing but the main flag.
  struct Step {
    const char* name;
    std::vector<FakeDisplayPort::Display> screens;
    std::vector<std::uint32_t> ids;
  } steps[] = {
      {"refresh rate alone",
       {screen(1, 0, 0, 1512, 982, true, 2.0, 120), screen(2, 1512, 0, 1920, 1080, false, 1.0)},
       {1, 2}},
      {"main flag alone",
       {screen(1, 0, 0, 1512, 982, false, 2.0, 120), screen(2, 1512, 0, 1920, 1080, true, 1.0)},
       {1, 2}},
      {"unplugged", {screen(1, 0, 0, 1512, 982, true, 2.0, 120)}, {1}},
  };
  // The change is logged at info level, so the filter must let that through whatever the
  // environment says. The filter from the environment is put back after the loop.
  kova_rt::log::init(*kova_rt::log::Filter::parse("info"));
  std::uint32_t generation = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    rig.displays->set_displays(s.screens);
    ::testing::internal::CaptureStderr();
    // Checked twice: the first call must report the change and the second must stay silent, in the
    // queue and in the log.
    rig.platform->check_layout(rig.tx);
    rig.platform->check_layout(rig.tx);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ++generation;
    auto sent = rig.drain_of<ipc::DisplaysChanged>();
    ASSERT_EQ(sent.size(), 1u);
    auto layout = kova::v1::DisplayLayout::decode(bytes_of(sent[0].layout), kova_wire::Profile::Strict);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->generation(), generation);
    std::vector<std::uint32_t> ids;
    for (const auto& d : layout->displays()) ids.push_back(d.id());
    EXPECT_EQ(ids, s.ids);
    // The layout handed out on request carries the same generation as the message just sent.
    EXPECT_EQ(rig.platform->displays().generation(), generation);
    std::size_t lines = 0;
    // Counts the matches. The step past each match keeps find from returning the same position for
    // ever.
    for (std::size_t at = 0; (at = log.find("display layout changed", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("kova_host::agent::macos::watch"), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("generation={}", generation)), std::string::npos) << log;
  }
  kova_rt::log::init(kova_rt::log::Filter::from_env());
  // The injector now maps with the new list: the point is off every display
  // and lands on the edge of the main display.
  ASSERT_TRUE(rig.platform->inject_pointer(3500, 100, 0));
  // Only the Retina display is left, 3024 pixels wide. x is held at its last pixel, 3023, which is
  // 1511.5 points at scale 2.0, and y 100 becomes 50.
  EXPECT_EQ(std::get<inject::MouseEvent>(rig.poster->take().back()).location, (inject::GlobalPoint{1511.5, 50}));
}

TEST(MacLayout, AFullQueueDropsTheChangeAndTheNextOneHasTheNextGeneration) {
  MacRig rig;
  // Room for a single message, which the next line fills. It hides the rig's own channel for this
  // test.
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(1);
  ASSERT_TRUE(tx.try_send(AgentMessage(ipc::ScreenLockChanged{true})));
  rig.displays->set_displays(std::vector{screen(1, 0, 0, 1512, 982, true, 2.0)});
  // The send fails at once instead of waiting for room, and the new list is stored all the same,
  // as the generation of 2 shows.
  rig.platform->check_layout(tx);
  EXPECT_EQ(rig.platform->displays().generation(), 2u);
  (void)rx.try_recv();
  // This is the list of generation 1 again, but it differs from the last one seen, so it counts as
  // a change.
  rig.displays->set_displays(two_screens());
  rig.platform->check_layout(tx);
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  auto layout = kova::v1::DisplayLayout::decode(bytes_of(std::get<ipc::DisplaysChanged>(*m).layout),
                                                kova_wire::Profile::Strict);
  // Generation 2 was used up by the dropped message, so the receiver sees a gap and no number
  // stands for two layouts.
  EXPECT_EQ(layout->generation(), 3u);
}

// --- Text focus and screen lock ------------------------------

ax::FocusedElement element(std::string role, std::string subrole = {}, bool settable = false) {
  // Frame and caret are left unset, so a focus message built from this element alone has no
  // rectangles.
  ax::FocusedElement e;
  e.role = std::move(role);
  e.subrole = std::move(subrole);
  e.value_settable = settable;
  return e;
}

TEST(MacFocus, ClassificationTable) {
  // A known subrole decides before the role does, and an unknown one falls back to the role:
  // AXTextArea with AXOther is plain multi-line text. Web areas and groups count as text only if
  // their value can be set. For other roles that flag doesn't help, as the settable button shows.
  struct Case {
    ax::FocusedElement el;
    std::int32_t kind;
    bool multiline;
  } cases[] = {
      {element("AXTextField"), 1, false},
      {element("AXTextField", "AXSecureTextField"), 2, false},
      {element("AXTextField", "AXSearchField"), 6, false},
      {element("AXSecureTextField"), 2, false},
      {element("AXSearchField"), 6, false},
      {element("AXComboBox"), 1, false},
      {element("AXTextArea", "AXTerminal"), 7, true},
      {element("AXTextArea", "AXOther"), 1, true},
      {element("AXWebArea", "", true), 1, true},
      {element("AXWebArea", "", false), 0, false},
      {element("AXGroup", "", true), 1, true},
      {element("AXGroup", "", false), 0, false},
      {element("AXButton", "", true), 0, false},
      {element(""), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.el.role + "/" + c.el.subrole);
    const TextFocusState s = classify_focus(c.el, {});
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.multiline, c.multiline);
    // The secure flag follows from the kind and is set for password fields alone.
    EXPECT_EQ(s.secure, c.kind == 2);
  }
  // With nothing focused the result is the default state.
  EXPECT_EQ(classify_focus(std::nullopt, {}), TextFocusState{});
}

TEST(MacFocus, RectanglesAreMeasuredCornerByCorner) {
  std::vector<kova_host_macos::display::ActiveDisplay> displays;
  {
    FakeDisplayPort port;
    port.set_displays(two_screens());
    displays = kova_host_macos::display::active_displays(port);
  }
  // The top-left and bottom-right corners are mapped separately, each by the display it lies on,
  // and the size is their difference, held at 0. In the second row (1500, 100) becomes (3000, 200)
  // on the Retina display, while (1550, 110) becomes (3062, 110) on the other one. The width is
  // 62, and the height of −90 becomes 0.
  struct Case {
    ax::GlobalRect rect;
    LayoutRect want;
  } cases[] = {
      {{10, 20, 100, 30}, {20, 40, 200, 60}},                  // on the Retina display
      {{1500, 100, 50, 10}, {3000, 200, 62, 0}},              // bottom-right corner on the second display
      {{1600, 500, 10, 10}, {3112, 500, 10, 10}},              // wholly on the second display
      {{1600, 500, -300, 5}, {3112, 500, 0, 510}},             // bottom-right on the Retina display: width 0
      {{-100, -100, 10.25, 10.25}, {-200, -200, 20, 20}},      // off every display: the main one, unclamped
      {{0.25, 0.25, 0, 0}, {1, 1, 0, 0}},                      // 0.5 pixel rounds away from zero
  };
  for (const Case& c : cases) {
    // The corners are rounded before they are subtracted. In the fifth row −89.75 doubles to
    // −179.5 and rounds to −180, so the width is −180 + 200 = 20, although 10.25 points would be
    // 20.5 pixels.
    EXPECT_EQ(global_rect_to_layout(c.rect, displays), c.want) << c.rect.x << "," << c.rect.y;
  }
  // Without displays: plain rounding.
  EXPECT_EQ(global_rect_to_layout({1.5, -1.5, 2, 2}, {}), (LayoutRect{2, -2, 2, 3}));
}

TEST(MacFocus, SameFieldIsSentOnceAndACaretMoveSendsAgain) {
  MacRig rig;
  auto field = element("AXTextField");
  // On the second display, so x becomes 3112 and the width keeps its 200. The caret at 1610
  // becomes 3122.
  field.frame = ax::GlobalRect{1600, 500, 200, 20};
  field.caret = ax::GlobalRect{1610, 502, 1, 16};
  rig.accessibility->set_focused(field);

  std::vector<kova::v1::TextFocus> sent;
  // Runs n ticks, then collects the focus messages. The tick counter lives in the platform and
  // runs on between calls, so each multiple of three passed here keeps the focus checks in step.
  const auto tick = [&](int n) {
    for (int i = 0; i < n; ++i) rig.platform->text_focus(rig.tx);
    for (auto& m : rig.drain_of<ipc::TextFocusChanged>()) {
      auto focus = kova::v1::TextFocus::decode(bytes_of(m.focus), kova_wire::Profile::Strict);
      ASSERT_TRUE(focus);
      sent.push_back(std::move(*focus));
    }
  };
  tick(9);  // three focus checks (ticks 0, 3, 6)
  // Three queries but one message: the field is asked for each time and compared with the last
  // state sent.
  EXPECT_EQ(rig.accessibility->queries(), 3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq(), 1u);
  EXPECT_EQ(sent[0].kind(), kova::v1::TextFieldKind::TEXT_FIELD_KIND_TEXT);
  EXPECT_EQ(sent[0].display(), 2u);
  EXPECT_EQ(sent[0].field().x(), 3112);
  EXPECT_EQ(sent[0].field().width(), 200u);
  EXPECT_EQ(sent[0].caret().x(), 3122);
  EXPECT_FALSE(sent[0].multiline());

  field.caret = ax::GlobalRect{1620, 502, 1, 16};
  rig.accessibility->set_focused(field);
  // Three ticks hold exactly one focus check. The field is the same, but its caret moved by 10
  // points, and that alone is enough to send again.
  tick(3);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].seq(), 2u);
  EXPECT_EQ(sent[1].caret().x(), 3132);

  // A secure field; then focus leaves text for good.
  auto secure = element("AXSecureTextField");
  rig.accessibility->set_focused(secure);
  tick(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].kind(), kova::v1::TextFieldKind::TEXT_FIELD_KIND_PASSWORD);
  EXPECT_TRUE(sent[2].secure());
  // The element has no frame, so the message has neither a field rectangle nor a display, and
  // display 0 stands for none.
  EXPECT_FALSE(sent[2].has_field());
  EXPECT_EQ(sent[2].display(), 0u);
  rig.accessibility->set_focused(std::nullopt);
  // Six ticks hold two focus checks, yet leaving the text field is reported once.
  tick(6);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].kind(), kova::v1::TextFieldKind::TEXT_FIELD_KIND_NONE);
  EXPECT_EQ(sent[3].seq(), 4u);

  // Accessibility off: nothing is asked or sent, the last state is kept.
  rig.permissions->set_accessibility(false);
  rig.accessibility->set_focused(field);
  // The count so far, to show that the fake isn't asked at all while the permission is off.
  const int asked = rig.accessibility->queries();
  tick(6);
  EXPECT_EQ(rig.accessibility->queries(), asked);
  EXPECT_EQ(sent.size(), 4u);
  rig.permissions->set_accessibility(true);
  tick(3);
  ASSERT_EQ(sent.size(), 5u);
  // The numbering goes on from 4: the ticks without permission used up no sequence number. The
  // field is sent because it differs from the last state sent, which was no field.
  EXPECT_EQ(sent[4].seq(), 5u);
}

TEST(MacFocus, ScreenLockIsReadEveryTickAndSentOnChange) {
  MacRig rig;
  rig.platform->text_focus(rig.tx);
  rig.platform->text_focus(rig.tx);
  // Ticks without a change send nothing, and that includes the first one.
  EXPECT_TRUE(rig.drain_of<ipc::ScreenLockChanged>().empty());
  // One session read for each tick, unlike the focus check, which runs on every third.
  EXPECT_EQ(rig.session->current_calls(), 2);
  rig.session->set_current({501, true, true, true});
  rig.platform->text_focus(rig.tx);
  rig.platform->text_focus(rig.tx);
  rig.session->set_current({501, true, false, true});
  rig.platform->text_focus(rig.tx);
  const auto sent = rig.drain_of<ipc::ScreenLockChanged>();
  // Five ticks, two changes: the second locked tick adds no message.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].locked);
  EXPECT_FALSE(sent[1].locked);
}

TEST(MacFocus, TheLayoutCheckRunsEveryThirtiethTick) {
  MacRig rig;
  rig.displays->set_displays(std::vector{screen(1, 0, 0, 1512, 982, true, 2.0)});
  rig.platform->text_focus(rig.tx);  // tick 0: checks
  // The screens were changed after the platform was built, so the very first tick already finds a
  // difference.
  EXPECT_EQ(rig.drain_of<ipc::DisplaysChanged>().size(), 1u);
  rig.displays->set_displays(two_screens());
  // Ticks 1 to 29: a change made just after a check stays unnoticed until the next one.
  for (int t = 1; t < 30; ++t) rig.platform->text_focus(rig.tx);
  EXPECT_TRUE(rig.drain_of<ipc::DisplaysChanged>().empty());
  rig.platform->text_focus(rig.tx);  // tick 30
  EXPECT_EQ(rig.drain_of<ipc::DisplaysChanged>().size(), 1u);
}

// --- Cursor --------------------------------------------------

kova_host_macos::cursor::CursorImage cursor_image(double points, std::uint8_t alpha, double hot = 3) {
  // One pixel for each point, in a single square representation. The default hot spot is 3 points
  // from the left and top edges.
  const auto side = static_cast<std::uint32_t>(points);
  kova_host_macos::cursor::Representation rep{side, side, {}};
  for (std::uint32_t i = 0; i < side * side; ++i) {
    // The modulus keeps the colour from exceeding alpha, as premultiplied pixels require. Alpha 0
    // gives an all-zero, invisible image. Adding 1u makes the sum an unsigned int, so alpha 255
    // gives 256 instead of wrapping to 0.
    const std::uint8_t c = static_cast<std::uint8_t>((i * 7) % (alpha + 1u));
    rep.rgba.insert(rep.rgba.end(), {c, std::uint8_t(alpha / 2), 0, alpha});
  }
  return kova_host_macos::cursor::CursorImage{points, points, hot, hot, {std::move(rep)}};
}

TEST(MacCursor, ShapeSizesAndEncodings) {
  // The pixel size is twice the point size with a limit of 512, so 300 points give 512 pixels and
  // not 600, at a scale of about 1.71. Shapes up to 64 pixels here travel as raw RGBA, those of 96
  // and 512 as PNG.
  struct Case {
    double points;
    std::uint32_t pixels;
    bool rgba;
    float scale;
  } cases[] = {{16, 32, true, 2.0f}, {32, 64, true, 2.0f}, {48, 96, false, 2.0f}, {300, 512, false, 512.0f / 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    MacRig rig;
      rig.cursor->set_image(cursor_image(c.points, 255));
    rig.cursor->set_location(inject::GlobalPoint{10, 10});
    rig.platform->cursor_shape(rig.tx);
    const auto messages = rig.drain();
    // The shape comes first, because the position message names it by its id.
    ASSERT_EQ(messages.size(), 2u);
    const auto& changed = std::get<ipc::CursorShapeChanged>(messages[0]);
    auto shape = kova::v1::CursorShape::decode(bytes_of(changed.shape), kova_wire::Profile::Strict);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->size().width(), c.pixels);
    EXPECT_EQ(shape->size().height(), c.pixels);
    EXPECT_FLOAT_EQ(shape->scale(), c.scale);
    // The hot spot is scaled with the image: for 300 points it is 3 × 512 / 300 = 5.12, rounded to
    // 5.
    EXPECT_EQ(shape->hot_x(), static_cast<std::uint32_t>(std::round(3 * double(c.pixels) / c.points)));
    EXPECT_EQ(!shape->rgba().empty(), c.rgba);
    EXPECT_EQ(!shape->png().empty(), !c.rgba);
    if (c.rgba) {
      EXPECT_EQ(shape->rgba().size(), std::size_t(c.pixels) * c.pixels * 4);
      const auto* px = reinterpret_cast<const std::uint8_t*>(shape->rgba().data());
      // The id follows from the size, hot spot and raw pixels, so it can be recomputed here. The
      // PNG rows are left out because their raw pixels aren't in the message.
      EXPECT_EQ(shape->id(), cursor_shape_id(c.pixels, c.pixels, shape->hot_x(), shape->hot_y(),
                                             std::span<const std::uint8_t>(px, shape->rgba().size())));
    }
    const auto& moved = std::get<ipc::CursorMoved>(messages[1]);
    // The point (10, 10) on the Retina display is (20, 20) in layout pixels. The last two fields
    // are hidden and local. Nothing was injected, so the position counts as local.
    EXPECT_EQ(moved, (ipc::CursorMoved{20, 20, shape->id(), false, true}));
    // Nothing changed: nothing sent.
    rig.platform->cursor_shape(rig.tx);
    EXPECT_TRUE(rig.drain().empty());
  }
}

TEST(MacCursor, HiddenCursorAndWhoMovedThePointer) {
  MacRig rig;
  // With alpha 0 the image is fully transparent. It is still sent as a shape, and the position
  // message marks it as hidden.
  rig.cursor->set_image(cursor_image(16, 0));
  rig.cursor->set_location(inject::GlobalPoint{100, 100});
  rig.platform->cursor_shape(rig.tx);
  auto messages = rig.drain();
  ASSERT_EQ(messages.size(), 2u);
  const auto id = kova::v1::CursorShape::decode(bytes_of(std::get<ipc::CursorShapeChanged>(messages[0]).shape),
                                                kova_wire::Profile::Strict)
                      ->id();
  EXPECT_EQ(std::get<ipc::CursorMoved>(messages[1]), (ipc::CursorMoved{200, 200, id, true, true}));

  // The viewer put the pointer at (600, 400): not local.
  ASSERT_TRUE(rig.platform->inject_pointer(600, 400, 0));
  // Layout (600, 400) is (300, 200) in points on the Retina display. The cursor is exactly where
  // the injector put it, so the move is the viewer's own.
  rig.cursor->set_location(inject::GlobalPoint{300, 200});
  rig.platform->cursor_shape(rig.tx);
  EXPECT_EQ(rig.drain_of<ipc::CursorMoved>(), (std::vector{ipc::CursorMoved{600, 400, id, true, false}}));
  // The person at the Mac moved it: local.
  rig.cursor->set_location(inject::GlobalPoint{301, 200});
  rig.platform->cursor_shape(rig.tx);
  // One point away from the injected position is enough to count as local, and it is two pixels in
  // the layout.
  EXPECT_EQ(rig.drain_of<ipc::CursorMoved>(), (std::vector{ipc::CursorMoved{602, 400, id, true, true}}));
  // A visible shape: one shape message and the unmoved position, not local.
  rig.cursor->set_image(cursor_image(16, 255));
  // The position is sent again although it hasn't moved, because the message also carries the new
  // shape id and the hidden flag.
  rig.platform->cursor_shape(rig.tx);
  messages = rig.drain();
  ASSERT_EQ(messages.size(), 2u);
  const auto& moved = std::get<ipc::CursorMoved>(messages[1]);
  EXPECT_FALSE(moved.hidden);
  EXPECT_FALSE(moved.local);
  EXPECT_NE(moved.shape, id);
  // No image at all: the position is still reported when it moves.
  rig.cursor->set_image(std::nullopt);
  rig.cursor->set_location(inject::GlobalPoint{5, 5});
  rig.platform->cursor_shape(rig.tx);
  // Without an image the last shape id and its visible state are kept.
  EXPECT_EQ(rig.drain_of<ipc::CursorMoved>(), (std::vector{ipc::CursorMoved{10, 10, moved.shape, false, true}}));
  // No location: nothing.
  rig.cursor->set_location(std::nullopt);
  rig.platform->cursor_shape(rig.tx);
  EXPECT_TRUE(rig.drain().empty());
}

// The message loop runs input on its task while the cursor, watcher and
// layout jobs and requests run on blocking threads: the lock order holds.
TEST(MacPlatformThreads, InputReportsLayoutAndRequestsRunTogether) {
  MacRig rig;
  rig.cursor->set_image(cursor_image(16, 255));
  rig.cursor->set_location(inject::GlobalPoint{10, 10});
  rig.accessibility->set_focused(element("AXTextField"));
  // Set by the input thread once its 300 rounds are done. The other threads loop until then, so
  // the input thread alone decides how long the test lasts.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      (void)rig.platform->inject_pointer(i % 500, i % 300, 0);
      (void)rig.platform->inject_input(kova_test::button_event(0, i % 2 == 0, i, i));
      // Releases come in the middle of presses, so the held state is cleared while other threads
      // use the injector.
      if (i % 50 == 0) rig.platform->release_held_keys();
    }
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop) rig.platform->cursor_shape(rig.tx);
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      // Swaps between one and two displays on each round, so almost every check finds a change and
      // has to update the injector's display list while input is running.
      rig.displays->set_displays(i % 2 ? two_screens() : std::vector{screen(1, 0, 0, 1512, 982, true, 2.0)});
      rig.platform->check_layout(rig.tx);
      rig.platform->text_focus(rig.tx);
    }
  });
  threads.emplace_back([&] {
    while (!stop) (void)rig.platform->use_injector([](inject::InjectState& s) { return s.lock_shortcut(); });
  });
  threads.emplace_back([&] {
    while (!stop) {
      // Only this thread reads the queue. It keeps room free, so the reporting threads go on
      // sending instead of finding the queue full.
      rig.drain();
      std::this_thread::yield();
    }
  });
  // The threads use the rig and the stop flag by reference, so they all have to end before either
  // goes out of scope.
  for (auto& t : threads) t.join();
  rig.platform->release_held_keys();
  // Looks at the state from inside the injector's own call. EXPECT is used because the lambda
  // returns a value, and a failing ASSERT would need a plain return.
  ASSERT_TRUE(rig.platform->use_injector([](inject::InjectState& s) {
    EXPECT_TRUE(s.held_keys.empty());
    EXPECT_EQ(s.held_buttons, 0u);
    return inject::InjectResult{};
  }));
}

TEST(MacCursor, PixelSizeAndId) {
  EXPECT_EQ(cursor_pixel_size(16, 16), (CursorPixels{32, 32, 2.0}));
  // The longer side is limited to 512 and the other follows in proportion, so 300×150 becomes
  // 512×256 and not 600×300.
  EXPECT_EQ(cursor_pixel_size(300, 150), (CursorPixels{512, 256, 512.0 / 300}));
  // 0.2 points would be 0.4 pixels. A side is at least one pixel, and the scale grows to 1 / 0.2 =
  // 5 to match.
  EXPECT_EQ(cursor_pixel_size(0.2, 0.2), (CursorPixels{1, 1, 5.0}));
  // Zero, negative and NaN sizes give no result, so the scale is never computed by dividing by
  // them.
  EXPECT_FALSE(cursor_pixel_size(0, 16));
  EXPECT_FALSE(cursor_pixel_size(16, -1));
  EXPECT_FALSE(cursor_pixel_size(std::nan(""), 16));
  // 2 × 2 pixels of 4 bytes each.
  const std::vector<std::uint8_t> px(16, 0);
  // The hot spot is part of the id. If it weren't, two cursors with equal pixels but different hot
  // spots would pass for the same shape.
  EXPECT_NE(cursor_shape_id(2, 2, 0, 0, px), cursor_shape_id(2, 2, 1, 0, px));
}

}  // namespace
}  // namespace kova_agent
