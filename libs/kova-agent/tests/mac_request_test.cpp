// MacPlatform's requests on scripted ports: the clipboard and
// its watch on the watcher tick, host commands, display modes, permission
// requests with their panes, screenshots and the audio request. (A clipboard
// read too large for the link is in link_test.cpp.)
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kova/v1/command.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova_agent/mac_platform.hpp"
#include "kova_host_macos/capture/backend.hpp"
#include "kova_host_macos/capture/output.hpp"
#include "kova_host_macos/clipboard.hpp"
#include "kova_host_macos/permission_requests.hpp"
#include "kova_test/fake_capture.hpp"
#include "kova_test/fake_display.hpp"

namespace kova_agent {
namespace {

namespace ipc = kova_wire::compact::ipc;
namespace clip = kova_host_macos::clipboard;
namespace perm = kova_host_macos::permission_requests;

// A permission port whose answers are plain fields. The fixture and the platform share one object,
// so a test flips a field between two requests and the next request sees the new answer. Requests
// are counted or recorded instead of reaching the system.
class ScriptedPermissions final : public perm::RequestPort {
 public:
  bool screen = true;
  // What a screen capture request answers, kept apart from `screen`: a request leaves the
  // preflight answer as it was, so a test can ask again and get a different outcome.
  bool screen_after_request = false;
  bool ax = true;
  perm::MicrophoneStatus microphone = perm::MicrophoneStatus::Authorized;
  int screen_requests = 0;
  int microphone_requests = 0;
  // The `prompt` flag of each accessibility check, in call order, so tests can tell silent checks
  // from those that may show the system's dialog.
  std::vector<bool> ax_prompts;

  bool screen_capture_preflight() override { return screen; }
  bool request_screen_capture() override {
    ++screen_requests;
    return screen_after_request;
  }
  bool accessibility_trusted(bool prompt) override {
    ax_prompts.push_back(prompt);
    return ax;
  }
  perm::MicrophoneStatus microphone_status() override { return microphone; }
  void request_microphone() override { ++microphone_requests; }
};

// Records the panes opened. With `error` set, `open` fails before recording, so `opened` holds
// successful opens only.
class ScriptedOpener final : public perm::PaneOpener {
 public:
  std::vector<std::string> opened;
  std::optional<std::string> error;
  std::expected<void, std::string> open(std::string_view url) override {
    if (error) return std::unexpected(*error);
    opened.emplace_back(url);
    return {};
  }
};

Bytes request_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes encoded(const kova_wire::Message& m) {
  const std::string s = m.encode(kova_wire::Profile::Strict);
  return Bytes(s.begin(), s.end());
}

// A power command as encoded bytes. The action is a plain integer cast to the enum, so values
// without a meaning, such as 7 or -1, can be sent as well.
Bytes power(std::int32_t action) {
  kova::v1::HostCommand c;
  c.set_id(9);
  c.set_power(static_cast<kova::v1::PowerAction>(action));
  return encoded(c);
}

// Display 7 has two modes and is not the main one; display 8 sits to its right at x = 1920, is the
// main one and has no modes. Its 64 by 32 size keeps the screenshot test's frame small.
std::vector<kova_test::FakeDisplayPort::Display> request_displays() {
  kova_host_macos::display::SystemMode m1{1920, 1080, 1920, 60, 1};
  kova_host_macos::display::SystemMode m2{1280, 720, 1280, 60, 2};
  return {
      kova_test::FakeDisplayPort::Display{kova_host_macos::display::SystemDisplay{7, 0, 0, 1920, 1080, false}, m1,
                                          {m1, m2}, 0},
      kova_test::FakeDisplayPort::Display{kova_host_macos::display::SystemDisplay{8, 1920, 0, 64, 32, true}, std::nullopt,
                                          {}, 0},
  };
}

class MacRequestTest : public ::testing::Test {
 protected:
  // The capture script offers the same ids, 7 and 8, as the display port; the two lists have to
  // agree for a display to be found and then captured.
  MacRequestTest() {
    displays_->set_displays(request_displays());
    kova_test::FakeCaptureScript script;
    script.content = kova_host_macos::capture::ShareableContent{{7, 8}, {}};
    capture_->set_script(script);
  }

  // The platform over the scripted ports; `hooks` stand for input injection
  // and the console.
  std::unique_ptr<MacPlatform> make(HostCommandHooks hooks = {}) {
    mac_capture::CaptureDeps deps;
    deps.backend = capture_;
    deps.displays = displays_;
    MacPorts ports;
    ports.pasteboard = board_;
    ports.permission_requests = permissions_;
    ports.pane_opener = opener_;
    ports.host = std::move(hooks);
    // Short, because one screenshot test gets no frame and has to wait this deadline out.
    ports.screenshot_deadline = std::chrono::milliseconds(200);
    // 501 is the user id that the power hook is later handed, as in "power 3 501".
    return std::make_unique<MacPlatform>(nullptr, 501, std::move(deps), std::string(), std::move(ports));
  }

  // The ports are shared with the platform, so a test can still change and inspect them after
  // `make`.
  std::shared_ptr<clip::MemoryPasteboard> board_ = std::make_shared<clip::MemoryPasteboard>();
  std::shared_ptr<ScriptedPermissions> permissions_ = std::make_shared<ScriptedPermissions>();
  std::shared_ptr<ScriptedOpener> opener_ = std::make_shared<ScriptedOpener>();
  std::shared_ptr<kova_test::FakeDisplayPort> displays_ = std::make_shared<kova_test::FakeDisplayPort>();
  std::shared_ptr<kova_test::FakeCaptureBackend> capture_ = std::make_shared<kova_test::FakeCaptureBackend>();
};

// Everything queued on `rx` now, by variant index.
std::vector<AgentMessage> request_drain(kova_rt::mpsc::Receiver<AgentMessage>& rx) {
  // `try_recv` does not wait: the drain ends at the first empty look, and a message sent later
  // belongs to the next drain.
  std::vector<AgentMessage> out;
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

TEST_F(MacRequestTest, ClipboardRequestsAndTheWatchOnEveryEighthTick) {
  // Copied before the platform exists, so this is what the first tick finds.
  board_->copy_from_elsewhere({clip::PasteboardItem{{{"public.utf8-plain-text", request_bytes("at start")}}}});
  auto platform = make();
  auto [tx, rx] = kova_rt::mpsc::channel<AgentMessage>(64);

  platform->text_focus(tx);  // tick 0: the contents at start are not news
  EXPECT_TRUE(request_drain(rx).empty());

  const AgentTask write = ipc::WriteClipboard{{ipc::ClipboardItem{"text/plain", request_bytes("from viewer")},
                                               ipc::ClipboardItem{"image/png", request_bytes("PNG")}}};
  EXPECT_EQ(platform->request(write), Bytes{});
  // The asked type is matched without regard to case or parameters: this finds the item written as
  // text/plain.
  EXPECT_EQ(platform->request(AgentTask{ipc::ReadClipboard{"Text/Plain;charset=utf-8"}}), request_bytes("from viewer"));
  EXPECT_EQ(platform->request(AgentTask{ipc::ReadClipboard{"image/png"}}), request_bytes("PNG"));
  EXPECT_EQ(platform->request(AgentTask{ipc::ReadClipboard{"text/uri-list"}}).error().text(),
            "no text/uri-list on the clipboard");

  // This replaces the viewer's two items before the watch looks again, so tick 8 reports a single
  // change that lists only the HTML type.
  board_->copy_from_elsewhere({clip::PasteboardItem{{{"public.html", request_bytes("<p>")}}}});
  for (int t = 1; t < 8; ++t) platform->text_focus(tx);  // ticks 1..7 do not watch
  EXPECT_TRUE(request_drain(rx).empty());
  platform->text_focus(tx);  // tick 8
  auto got = request_drain(rx);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ipc::ClipboardChanged>(got[0]));
  EXPECT_EQ(std::get<ipc::ClipboardChanged>(got[0]).types, (std::vector<std::string>{"text/html"}));

  // Our own write on tick 16 is not announced.
  EXPECT_EQ(platform->request(write), Bytes{});
  // Eight more ticks, 9 to 16. The last is the next multiple of eight, the first tick on which the
  // write above could have been announced.
  for (int t = 9; t <= 16; ++t) platform->text_focus(tx);
  EXPECT_TRUE(request_drain(rx).empty());
}

// The hooks capture these locals by reference, so the test steers them after the platform is made.
// The platform is declared later and therefore destroyed before them.
TEST_F(MacRequestTest, HostCommands) {
  std::vector<std::string> calls;
  bool locked = false;
  std::optional<AgentError> power_error;
  HostCommandHooks hooks;
  hooks.lock_shortcut = [&]() -> std::expected<void, AgentError> {
    calls.push_back("lock");
    return {};
  };
  hooks.post_text = [&](const std::string& text) -> std::expected<void, AgentError> {
    calls.push_back("type " + text);
    return {};
  };
  hooks.power_action = [&](std::int32_t action, std::uint32_t uid) -> std::expected<void, AgentError> {
    // Logged before the error is returned, so a failed action still appears in `calls`.
    calls.push_back(fmt::format("power {} {}", action, uid));
    if (power_error) return std::unexpected(*power_error);
    return {};
  };
  hooks.screen_locked = [&] { return locked; };
  auto platform = make(std::move(hooks));
  const auto run = [&](Bytes command) { return platform->request(AgentTask{ipc::HostCommand{std::move(command)}}); };
  const std::string ax_off =
      "Accessibility is off: viewers can watch but not control this Mac. Turn on Orvane Kova Host in System Settings › "
      "Privacy & Security › Accessibility.";

  // Action 1 goes to the lock shortcut, not to the power hook. With Accessibility off it is
  // refused before the hook runs, which is why "lock" is logged once for two requests.
  EXPECT_EQ(run(power(1)), Bytes{});
  permissions_->ax = false;
  EXPECT_EQ(run(power(1)).error().text(), ax_off);
  permissions_->ax = true;
  EXPECT_EQ(run(power(3)), Bytes{});
  EXPECT_EQ(run(power(0)), Bytes{});
  // The hook's unsupported error reaches the caller with a hint about the root broker added. The
  // unknown actions below are turned away before the hook and leave no entry in `calls`.
  power_error = AgentError::unsupported("no power action");
  EXPECT_EQ(run(power(0)).error().text(), "unsupported: no power action (restart/shut down need the root broker)");
  EXPECT_EQ(run(power(7)).error().text(), "unknown power action");
  EXPECT_EQ(run(power(-1)).error().text(), "unknown power action");

  kova::v1::HostCommand password;
  password.set_type_os_password("hunter2");
  // Typing needs both the lock screen in front and Accessibility on. Each condition is missing
  // once before the request that succeeds, so the text is typed a single time.
  EXPECT_EQ(run(encoded(password)).error().text(), "the lock screen is not in front");
  locked = true;
  permissions_->ax = false;
  EXPECT_EQ(run(encoded(password)).error().text(), ax_off);
  permissions_->ax = true;
  EXPECT_EQ(run(encoded(password)), Bytes{});

  kova::v1::HostCommand other;
  other.set_privacy_mode(true);
  EXPECT_EQ(run(encoded(other)).error().text(), "unsupported command");
  other.set_switch_user_session(3);
  EXPECT_EQ(run(encoded(other)).error().text(), "unsupported command");
  EXPECT_EQ(run(encoded(kova::v1::HostCommand{})).error().text(), "unsupported command");
  // A truncated message: a length-delimited field announces five bytes and only one follows.
  const auto bad = run(Bytes{0x12, 0x05, 0x01});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to decode Protobuf message: ")) << bad.error().text();

  EXPECT_EQ(calls, (std::vector<std::string>{"lock", "power 3 501", "power 0 501", "power 0 501", "type hunter2"}));
  // Accessibility is checked without the system's prompt.
  for (const bool prompt : permissions_->ax_prompts) EXPECT_FALSE(prompt);
}

// With the hooks left unset, a known action gets an error instead of a call into an empty hook.
// Action 4 is known too, or the answer would be "unknown power action".
TEST_F(MacRequestTest, HostCommandsWithoutTheirPiecesAreNotImplemented) {
  auto platform = make();
  EXPECT_EQ(platform->request(AgentTask{ipc::HostCommand{power(1)}}).error().text(), "not implemented yet");
  EXPECT_EQ(platform->request(AgentTask{ipc::HostCommand{power(4)}}).error().text(), "not implemented yet");
}

TEST_F(MacRequestTest, DisplayModes) {
  auto platform = make();
  const auto run = [&](const kova::v1::SetDisplayMode& m) {
    return platform->request(AgentTask{ipc::SetDisplayMode{encoded(m)}});
  };
  kova::v1::SetDisplayMode m;
  m.set_display(7);
  EXPECT_EQ(run(m).error().text(), "no mode");
  // The mode is looked up by size and refresh rate among those of the display: 1280 by 720 at 60
  // Hz is the second mode of display 7, native id 2. A width of 999 matches none and is refused.
  m.mutable_mode()->mutable_size()->set_width(1280);
  m.mutable_mode()->mutable_size()->set_height(720);
  m.mutable_mode()->set_refresh_hz(60);
  EXPECT_EQ(run(m), Bytes{});
  ASSERT_EQ(displays_->configured().size(), 1u);
  EXPECT_EQ(displays_->configured()[0].second.native, 2u);
  m.mutable_mode()->mutable_size()->set_width(999);
  EXPECT_EQ(run(m).error().text(), "not found");

  // An explicit restore does not clear the platform's note that it changed a mode: the first
  // `restore_displays` afterwards still restores, taking the count from 1 to 2, and only the
  // second does nothing.
  kova::v1::SetDisplayMode restore;
  restore.set_restore_original(true);
  EXPECT_EQ(run(restore), Bytes{});
  EXPECT_EQ(displays_->restores(), 1);
  // The one change made is put back when the lease ends; then nothing is left.
  platform->restore_displays();
  EXPECT_EQ(displays_->restores(), 2);
  platform->restore_displays();
  EXPECT_EQ(displays_->restores(), 2);
  // A lone 0xff is a varint that says another byte follows, so decoding fails.
  EXPECT_TRUE(platform->request(AgentTask{ipc::SetDisplayMode{Bytes{0xff}}}).error().text().starts_with(
      "failed to decode Protobuf message: "));
}

TEST_F(MacRequestTest, PermissionRequests) {
  auto platform = make();
  const auto ask = [&](std::int32_t p) { return platform->request(AgentTask{ipc::RequestOsPermission{p}}); };
  const std::string pane = "x-apple.systempreferences:com.apple.preference.security?";

  EXPECT_EQ(ask(1), Bytes{});  // granted: nothing opens
  // Not granted: the system is asked first, and the pane opens only if that request is refused
  // too. The next request is granted on asking, so the screen capture pane opens once in all.
  permissions_->screen = false;
  EXPECT_EQ(ask(1), Bytes{});
  EXPECT_EQ(permissions_->screen_requests, 1);
  permissions_->screen_after_request = true;
  EXPECT_EQ(ask(1), Bytes{});

  EXPECT_EQ(ask(2), Bytes{});
  permissions_->ax = false;
  EXPECT_EQ(ask(2), Bytes{});
  // Unlike host commands, an explicit permission request lets the system show its own prompt, even
  // when access is already granted.
  EXPECT_EQ(permissions_->ax_prompts, (std::vector<bool>{true, true}));

  EXPECT_EQ(ask(3), Bytes{});
  // While undecided, the microphone is requested and no pane opens. Once denied or restricted,
  // there is no further request and the pane opens instead, hence its two entries below.
  permissions_->microphone = perm::MicrophoneStatus::NotDetermined;
  EXPECT_EQ(ask(3), Bytes{});
  EXPECT_EQ(permissions_->microphone_requests, 1);
  permissions_->microphone = perm::MicrophoneStatus::Denied;
  EXPECT_EQ(ask(3), Bytes{});
  permissions_->microphone = perm::MicrophoneStatus::Restricted;
  EXPECT_EQ(ask(3), Bytes{});

  EXPECT_EQ(ask(4), Bytes{});
  EXPECT_EQ(ask(5), Bytes{});
  EXPECT_EQ(ask(9).error().text(), "unknown permission");
  EXPECT_EQ(ask(0).error().text(), "unknown permission");

  EXPECT_EQ(opener_->opened, (std::vector<std::string>{pane + "Privacy_ScreenCapture", pane + "Privacy_Accessibility",
                                                        pane + "Privacy_Microphone", pane + "Privacy_Microphone",
                                                        pane + "Privacy_LocalNetwork", pane + "Privacy_AllFiles"}));
  // A pane that fails to open fails the request, with the opener's text unchanged.
  opener_->error = "No such file or directory";
  EXPECT_EQ(ask(5).error().text(), "No such file or directory");
}

TEST_F(MacRequestTest, ScreenshotsAndTheAudioRequest) {
  auto platform = make();
  // The request blocks until a frame arrives, so it runs on a second thread while this one plays
  // the capture. `shot` is declared after `platform`: if an assertion returns early, its
  // destructor waits for the request before the platform goes away. No display has id 404, so the
  // main display is taken.
  auto shot = std::async(std::launch::async, [&] { return platform->request(AgentTask{ipc::Screenshot{404}}); });
  for (int i = 0; i < 2000 && !capture_->last_stream(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto stream = capture_->last_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->display, 8u);  // the main display
  auto image = std::make_shared<kova_host_macos::capture::PixelBuffer>();
  image->width = 64;
  image->height = 32;
  // Four bytes per pixel: 64 * 4 = 256 per row, and 32 rows make 8192 bytes.
  image->bytes_per_row = 256;
  image->bytes.assign(256 * 32, 0);
  kova_host_macos::capture::Sample sample;
  sample.type = 0;
  sample.status = 0;
  sample.image = image;
  // Delivers the frame the request is waiting for.
  stream->output->on_sample(sample);
  const auto png = shot.get();
  ASSERT_TRUE(png) << png.error().text();
  // The eight-byte PNG signature shows that the frame was encoded; the pixels are not compared.
  EXPECT_EQ(Bytes(png->begin(), png->begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  EXPECT_EQ(stream->stops, 1);

  // No frame is delivered this time, so the request ends at the 200 ms deadline.
  EXPECT_EQ(platform->request(AgentTask{ipc::Screenshot{7}}).error().text(), "timed out");
  displays_->set_displays(std::vector<kova_test::FakeDisplayPort::Display>{});
  EXPECT_EQ(platform->request(AgentTask{ipc::Screenshot{7}}).error().text(), "no display");

  EXPECT_EQ(platform->request(AgentTask{ipc::SystemAudio{true}}).error().text(), "audio requests need the capture output");
}

}  // namespace
}  // namespace kova_agent
