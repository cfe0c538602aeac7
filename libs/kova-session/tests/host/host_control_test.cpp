// Host control requests: the command gate, the outcome mapping,
// the lock order of display-mode requests and commands, the re-check after
// the lock, and the OS password kept out of logs and wiped after the call.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/v1/command.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/host/host_control.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_test/fake_session_link.hpp"
#include "fakes/test_values.hpp"

namespace kova_session {
namespace host_control_test {

using Case = kova::v1::HostMessage::MsgCase;
using Op = kova::v1::HostCommand::OpCase;
using testing::all_permissions;

// Offers features 1 to 48 at version 1, which covers the numbers the gate tests take away. A test
// narrows this map by erasing an entry or setting it to 0; the gate treats both as unsupported.
FeatureMap all_features() {
  FeatureMap f;
  for (std::int32_t i = 1; i <= 48; ++i) f[i] = 1;
  return f;
}

// A `set` that does nothing leaves the command without an operation, which the "no arm" row relies
// on.
kova::v1::HostCommand command(std::uint64_t id, std::function<void(kova::v1::HostCommand&)> set) {
  kova::v1::HostCommand c;
  c.set_id(id);
  set(c);
  return c;
}

// The display number is what tells requests apart later: the fake host records this one as "mode:"
// and the number.
kova::v1::SetDisplayMode mode_request(std::uint32_t display) {
  kova::v1::SetDisplayMode m;
  m.set_display(display);
  m.set_restore_original(true);
  return m;
}

// ---- the gate ------------------------------------------------------------

TEST(CommandGate, ArmsFeaturesAndPermissions) {
  // `narrow` takes something away from full permissions and features, so a row names only what it
  // lacks. `want` is the refusal text, or empty when the command may pass.
  struct Row {
    const char* name;
    std::function<void(kova::v1::HostCommand&)> op;
    std::function<void(Permissions&, FeatureMap&)> narrow;
    std::optional<std::string_view> want;
  };
  const auto none = [](Permissions&, FeatureMap&) {};
  // These build a `narrow` function for one feature or flag. The argument is captured by value
  // because the returned closure is called long after the helper has returned.
  const auto without = [](std::int32_t feature) { return [feature](Permissions&, FeatureMap& f) { f.erase(feature); }; };
  const auto at_zero = [](std::int32_t feature) { return [feature](Permissions&, FeatureMap& f) { f[feature] = 0; }; };
  const auto denied = [](bool Permissions::*flag) { return [flag](Permissions& p, FeatureMap&) { p.*flag = false; }; };
  const auto power = [](auto& c) { c.set_power(kova::v1::PowerAction::POWER_ACTION_LOCK); };
  const auto privacy = [](auto& c) { c.set_privacy_mode(true); };
  const auto block = [](auto& c) { c.set_block_input(true); };
  const auto password = [](auto& c) { c.set_type_os_password("pw"); };
  const auto elevate = [](auto& c) { c.mutable_elevate()->set_username("admin"); };
  // Block input hangs on the privacy permission, while the password and elevation hang on control.
  // Switching the user session is unsupported even with everything granted.
  const std::vector<Row> rows = {
      {"power", power, none, std::nullopt},
      {"power without feature 18", power, without(18), "unsupported"},
      {"power without permission", power, denied(&Permissions::power), "permission"},
      {"privacy", privacy, none, std::nullopt},
      {"privacy without feature 16", privacy, without(16), "unsupported"},
      {"privacy without permission", privacy, denied(&Permissions::privacy), "permission"},
      {"block input", block, none, std::nullopt},
      {"block input without privacy", block, denied(&Permissions::privacy), "permission"},
      {"block input at version 0", block, at_zero(17), "unsupported"},
      {"block input: feature wins over permission", block,
       [](Permissions& p, FeatureMap& f) {
         // With both the permission and the feature gone, the answer "unsupported" shows that the
         // feature is looked at first.
         p.privacy = false;
         f.erase(17);
       },
       "unsupported"},
      {"password", password, none, std::nullopt},
      {"password without feature 22", password, without(22), "unsupported"},
      {"password without control", password, denied(&Permissions::control), "permission"},
      {"elevate", elevate, none, std::nullopt},
      {"elevate without feature 21", elevate, without(21), "unsupported"},
      {"elevate without control", elevate, denied(&Permissions::control), "permission"},
      {"switch user session", [](auto& c) { c.set_switch_user_session(2); }, none, "unsupported"},
      {"no arm", [](auto&) {}, none, "unsupported"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh copies for each row, so what one row takes away does not carry over to the next.
    Permissions p = all_permissions();
    FeatureMap f = all_features();
    row.narrow(p, f);
    EXPECT_EQ(command_gate(command(1, row.op), p, f), row.want);
  }
}

TEST(CommandGate, OutcomeMappingAndFlags) {
  // The detail text of an Unsupported error is dropped in favour of the fixed word, whereas a
  // Message error passes its own text through.
  EXPECT_EQ(command_error_text(HostError(HostError::Kind::Unsupported, "no such thing")), "unsupported");
  EXPECT_EQ(command_error_text(HostError(HostError::Kind::Busy)), "busy");
  EXPECT_EQ(command_error_text(HostError(HostError::Kind::TimedOut)), "timed out");
  EXPECT_EQ(command_error_text(HostError(HostError::Kind::NoConsoleUser)), "no console user session");
  EXPECT_EQ(command_error_text(HostError(HostError::Kind::PermissionDenied)), "permission denied");
  EXPECT_EQ(command_error_text(HostError(HostError::Kind::Message, "agent said no")), "agent said no");

  // `power_restart` is set for a restart but not for a shutdown, although both are power commands;
  // the loop test on restarting depends on that difference.
  auto o = command_outcome(command(9, [](auto& c) { c.set_power(kova::v1::PowerAction::POWER_ACTION_RESTART); }),
                           std::nullopt);
  EXPECT_EQ(o.id, 9u);
  EXPECT_EQ(o.op, Op::kPower);
  EXPECT_TRUE(o.power_restart);
  EXPECT_FALSE(o.refusal);
  o = command_outcome(command(3, [](auto& c) { c.set_power(kova::v1::PowerAction::POWER_ACTION_SHUT_DOWN); }), "busy");
  EXPECT_FALSE(o.power_restart);
  EXPECT_EQ(o.refusal, "busy");
  // `value` carries the flag the command asked for, so switching privacy off yields false without
  // there being a refusal.
  EXPECT_TRUE(command_outcome(command(4, [](auto& c) { c.set_block_input(true); }), std::nullopt).value);
  EXPECT_FALSE(command_outcome(command(4, [](auto& c) { c.set_privacy_mode(false); }), std::nullopt).value);
}

// ---- the tasks -----------------------------------------------------------

struct TaskFixture {
  // Declared first and so destroyed last: the task set below is built on its executor.
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  std::shared_ptr<HostControlLock> lock = std::make_shared<HostControlLock>();
  PermissionCell permissions{all_permissions()};
  std::optional<OutboundSender> outbound;
  // Both receivers sit in optionals so that a test can drop one and see how the tasks cope with a
  // closed queue.
  std::optional<OutboundReceiver> out;
  std::optional<InboxSender> inbox_tx;
  std::optional<InboxReceiver> inbox;
  kova_rt::TaskSet tasks{rt.executor()};

  TaskFixture() {
    auto [tx, rx] = make_outbound_queue();
    outbound.emplace(std::move(tx));
    out.emplace(std::move(rx));
    auto [itx, irx] = kova_rt::mpsc::unbounded_channel<InboxEvent>();
    inbox_tx.emplace(std::move(itx));
    inbox.emplace(std::move(irx));
  }
  // Tasks hold references to the host, so they are shut down here, in the destructor body, before
  // any member is destroyed.
  ~TaskFixture() { rt.block_on(tasks.shutdown()); }

  void mode(std::uint32_t display) {
    tasks.spawn(display_mode_task(lock, *host, *outbound, mode_request(display), post_to<inbox::DisplayModeResult>(*inbox_tx)),
                "mode");
  }
  // The task gets a subscription instead of a copy of the permissions, so it sees a change made
  // while it waits for the lock. `take_command` moves the command out of `c` before this function
  // returns.
  void run(kova::v1::HostCommand c) {
    tasks.spawn(host_command_task(lock, *host, post_to<inbox::CommandOutcome>(*inbox_tx), permissions.subscribe(),
                                all_features(), take_command(c)),
                "command");
  }
  // Drains the whole inbox and keeps only command outcomes. Display-mode results are thrown away
  // on the way, so a test that wants both has to read the inbox itself.
  std::vector<inbox::CommandOutcome> outcomes() {
    std::vector<inbox::CommandOutcome> v;
    while (auto e = inbox->try_recv()) {
      if (auto* o = std::get_if<inbox::CommandOutcome>(&*e)) v.push_back(*o);
    }
    return v;
  }
  std::vector<kova::v1::HostMessage> sent() {
    std::vector<kova::v1::HostMessage> v;
    while (auto m = out->try_recv()) v.push_back(std::move(*m));
    return v;
  }
};

TEST(HostControl, RequestsReachTheHostInLockOrderOneAtATime) {
  TaskFixture f;
  // Makes the fake host hold back its answers until `release_control`, so the lock stays taken for
  // as long as the test wants.
  f.host->hold_control = true;
  f.mode(1);
  f.run(command(7, [](auto& c) { c.set_privacy_mode(true); }));
  f.mode(2);
  f.run(command(8, [](auto& c) { c.set_block_input(true); }));
  f.rt.run_until_idle();
  // The first holds the lock until its answer; the others wait behind it.
  EXPECT_EQ(f.host->control_calls, std::vector<std::string>{"mode:1"});
  const std::vector<std::string> order = {"mode:1", "command:7", "mode:2", "command:8"};
  // Each pass first checks that exactly `i` requests have reached the host, then releases one. At
  // i = 1 only "mode:1" is there; its release lets "command:7" through, which the pass for i = 2
  // finds. A second request slipping in early would make the list too long.
  for (std::size_t i = 1; i <= order.size(); ++i) {
    EXPECT_EQ(f.host->control_calls, std::vector<std::string>(order.begin(), order.begin() + i));
    f.host->release_control();
    f.rt.run_until_idle();
  }
  EXPECT_EQ(f.host->control_calls, order);
  // Four requests but two outcomes, because `outcomes` skips the display-mode results.
  const auto outcomes = f.outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].id, 7u);
  EXPECT_EQ(outcomes[1].id, 8u);
  EXPECT_TRUE(f.sent().empty());  // success tells the viewer nothing
}

TEST(HostControl, PermissionRevokedWhileWaitingIsRefusedWithoutAskingTheHost) {
  TaskFixture f;
  f.host->hold_control = true;
  f.mode(1);
  // The command still has its permission when it is queued. It waits behind the mode request,
  // which holds the lock.
  f.run(command(5, [](auto& c) { c.set_power(kova::v1::PowerAction::POWER_ACTION_LOCK); }));
  f.rt.run_until_idle();
  Permissions p = all_permissions();
  p.power = false;
  // The revocation must come before the release below: once the lock is free the command runs at
  // once, and the check after the lock would see the old permissions.
  f.permissions.set(p);
  f.host->release_control();
  f.rt.run_until_idle();
  // The command is missing from the host's calls, so the refusal below was decided before asking
  // the host.
  EXPECT_EQ(f.host->control_calls, std::vector<std::string>{"mode:1"});
  const auto outcomes = f.outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].id, 5u);
  EXPECT_EQ(outcomes[0].refusal, "permission");
}

TEST(HostControl, HostAnswersBecomeOutcomesAndNotices) {
  TaskFixture f;
  // The scripts are used up in order, one answer per call, and an empty entry means success: mode
  // 3 is turned down as busy and mode 4 accepted.
  f.host->display_mode_script = {HostError(HostError::Kind::Busy), std::nullopt};
  f.host->command_script = {HostError(HostError::Kind::Unsupported, "not on this Mac"),
                            HostError(HostError::Kind::TimedOut), std::nullopt};
  f.mode(3);
  f.mode(4);
  f.run(command(1, [](auto& c) { c.set_privacy_mode(true); }));
  f.run(command(2, [](auto& c) { c.set_privacy_mode(true); }));
  f.run(command(3, [](auto& c) { c.set_privacy_mode(true); }));
  f.rt.run_until_idle();
  // One warning for the rejected mode, none for the accepted one.
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].notice().level(), kova::v1::NoticeLevel::NOTICE_LEVEL_WARNING);
  EXPECT_EQ(sent[0].notice().text().code(), "host.display_mode_failed: busy");
  EXPECT_TRUE(sent[0].notice().text().fallback().empty());
  EXPECT_TRUE(sent[0].notice().text().args().empty());
  // Reads the inbox directly, since `outcomes` would discard the mode results checked here.
  std::vector<std::optional<std::string>> refusals;
  std::vector<std::uint32_t> mode_results;
  while (auto e = f.inbox->try_recv()) {
    if (auto* o = std::get_if<inbox::CommandOutcome>(&*e)) refusals.push_back(o->refusal);
    if (auto* r = std::get_if<inbox::DisplayModeResult>(&*e)) mode_results.push_back(r->display);
  }
  // "not on this Mac" does not appear: the outcome carries the mapped word for an unsupported
  // request.
  EXPECT_EQ(refusals, (std::vector<std::optional<std::string>>{"unsupported", "timed out", std::nullopt}));
  // Only the accepted mode posts a result. The rejected one is reported by the notice alone.
  EXPECT_EQ(mode_results, std::vector<std::uint32_t>{4});
}

TEST(HostControl, ClosedQueuesEndTheTasksQuietly) {
  TaskFixture f;
  // A failed mode has a notice to send and the command has an outcome to post, so both tasks run
  // into a closed queue.
  f.host->display_mode_script = {HostError(HostError::Kind::Busy)};
  f.out.reset();
  f.inbox.reset();
  f.mode(1);
  f.run(command(1, [](auto& c) { c.set_privacy_mode(true); }));
  f.rt.run_until_idle();
  EXPECT_EQ(f.host->control_calls, (std::vector<std::string>{"mode:1", "command:1"}));
  // Both requests still reached the host. What matters afterwards is that no task hangs on a queue
  // nobody reads and that the lock is free for the next request.
  EXPECT_EQ(f.tasks.running(), 0u);
  EXPECT_FALSE(f.lock->is_locked());
}

TEST(HostControl, WithoutDesktopRequestsFailAsNoConsoleUser) {
  TaskFixture f;
  // These variants take no host at all, yet report through the same queues as the normal tasks, so
  // the viewer gets the same kind of notice and the session the same kind of outcome.
  f.tasks.spawn(
      display_mode_without_desktop(f.lock, *f.outbound, mode_request(1), post_to<inbox::DisplayModeResult>(*f.inbox_tx)),
      "mode");
  auto c = command(6, [](auto& c) { c.set_privacy_mode(true); });
  f.tasks.spawn(host_command_without_desktop(f.lock, post_to<inbox::CommandOutcome>(*f.inbox_tx), take_command(c)),
                "command");
  f.rt.run_until_idle();
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].notice().text().code(), "host.display_mode_failed: no console user session");
  const auto outcomes = f.outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].refusal, "no console user session");
}

// ---- the OS password -----------------------------------------------------

// Random-looking, so no window of it turns up in a log by chance.
constexpr std::string_view kPassword = "qX7#vR2!mZp9@Lw4";

// Slides a window over the secret, so a logged fragment is found as well as the whole. With 16
// characters and a width of 4 there are 13 windows. Writing the bound as a sum keeps it from
// wrapping below zero when the secret is shorter than the window; the result is then false.
bool holds_any_window(const std::string& text, std::string_view secret, std::size_t width) {
  for (std::size_t i = 0; i + width <= secret.size(); ++i) {
    if (text.find(secret.substr(i, width)) != std::string::npos) return true;
  }
  return false;
}

TEST(HostControl, PasswordIsWipedAfterTheCallWhateverTheAnswer) {
  for (const bool refused_by_host : {false, true}) {
    SCOPED_TRACE(refused_by_host);
    TaskFixture f;
    if (refused_by_host) f.host->command_script = {HostError(HostError::Kind::Busy)};
    std::string seen;
    // Copies the password while the call is running, because the command's own bytes are zeroes by
    // the time the test can look.
    f.host->on_command = [&](const kova::v1::HostCommand& c) { seen = c.type_os_password(); };
    auto c = command(11, [](auto& c) { c.set_type_os_password(std::string(kPassword)); });
    // Calls the inner step directly, without lock or task, so `c` stays in the test's hands and
    // can be inspected afterwards.
    const auto outcome =
        f.rt.block_on(run_host_command(*f.host, all_permissions(), all_features(), c));
    EXPECT_EQ(seen, kPassword);  // the host got it whole
    EXPECT_EQ(outcome.op, Op::kTypeOsPassword);
    EXPECT_EQ(outcome.refusal.has_value(), refused_by_host);
    // Wiping overwrites the bytes and keeps the length. Without this check an emptied string would
    // let the loop below pass without comparing anything.
    ASSERT_EQ(c.type_os_password().size(), kPassword.size());
    for (const char ch : c.type_os_password()) EXPECT_EQ(ch, '\0');
  }
  // Refused by the gate: never sent, wiped all the same.
  TaskFixture f;
  auto c = command(12, [](auto& c) { c.set_type_os_password(std::string(kPassword)); });
  Permissions p = all_permissions();
  // Typing a password needs the control permission, so the gate refuses here and the host's call
  // list stays empty.
  p.control = false;
  const auto outcome = f.rt.block_on(run_host_command(*f.host, p, all_features(), c));
  EXPECT_EQ(outcome.refusal, "permission");
  EXPECT_TRUE(f.host->control_calls.empty());
  for (const char ch : c.type_os_password()) EXPECT_EQ(ch, '\0');
  // The elevation password too.
  auto e = command(13, [](auto& c) {
    c.mutable_elevate()->set_username("admin");
    c.mutable_elevate()->set_password(std::string(kPassword));
  });
  (void)f.rt.block_on(run_host_command(*f.host, all_permissions(), all_features(), e));
  // Only the secret is wiped; the user name next to it survives.
  EXPECT_EQ(e.elevate().username(), "admin");
  for (const char ch : e.elevate().password()) EXPECT_EQ(ch, '\0');
}

TEST(HostControl, TakeCommandLeavesNoShortPasswordBehind) {
  // Short enough to live in the string's inline buffer, which a move copies
  // and leaves as it was.
  constexpr std::string_view kShort = "hunter2!";
  auto c = command(14, [&](auto& c) { c.set_type_os_password(std::string(kShort)); });
  // Remembers where the bytes lie before the move, so the test can look at the old storage itself
  // and not at what `c` reports about its string afterwards.
  const char* inline_bytes = c.type_os_password().data();
  auto owned = take_command(c);
  EXPECT_EQ(owned->type_os_password(), kShort);
  // All eight old bytes must be zero. A plain move would leave "hunter2!" readable in the source.
  EXPECT_EQ(std::string_view(inline_bytes, kShort.size()), std::string(kShort.size(), '\0'));
  // The moved command still holds a usable password, because the host needs it; wiping that copy
  // is a separate step at the end of its life.
  wipe_command_secrets(*owned);
  for (const char ch : owned->type_os_password()) EXPECT_EQ(ch, '\0');
}

// ---- through the session loop ---------------------------------------------

// The feature tasks as the session's `SessionTasks` runs them: the two host
// control operations over one lock, the rest started and ended at once.
struct ControlTasks final : SessionTasks {
  // One lock for both operations, so a display-mode request and a command cannot be at the host
  // together.
  std::shared_ptr<HostControlLock> lock = std::make_shared<HostControlLock>();
  std::shared_ptr<Desktop> host;
  OutboundSender outbound;
  // Shared with the session, so every command subscribes to the session's current permissions.
  std::shared_ptr<PermissionCell> permissions;
  // A copy made at construction. A test that edits `s->media.features` later changes what the
  // session's gate sees, not what the tasks see.
  FeatureMap features;

  ControlTasks(std::shared_ptr<Desktop> h, OutboundSender out, std::shared_ptr<PermissionCell> p, FeatureMap f)
      : host(std::move(h)), outbound(std::move(out)), permissions(std::move(p)), features(std::move(f)) {}

  // Hands the host over by reference, so `host` must stay alive until the returned task has ended.
  boost::asio::awaitable<void> display_mode(kova::v1::SetDisplayMode request, InboxSender context) override {
    return display_mode_task(lock, *host, outbound, std::move(request),
                             post_to<inbox::DisplayModeResult>(std::move(context)));
  }
  // Not a coroutine: `c` is this call's own parameter, wiped by take_command.
  boost::asio::awaitable<void> command(kova::v1::HostCommand c, InboxSender context) override {
    return host_command_task(lock, *host, post_to<inbox::CommandOutcome>(std::move(context)), permissions->subscribe(),
                             features, take_command(c));
  }

  // The one coroutine behind all the stubs below. They are plain functions that return it, so the
  // streams and queues passed to them are dropped without being read.
  boost::asio::awaitable<void> none() { co_return; }
  boost::asio::awaitable<void> read_stream_open(std::unique_ptr<ControlRecv>, std::unique_ptr<ControlSend>,
                                                InboxSender, kova_rt::Clock&) override {
    return none();
  }
  boost::asio::awaitable<void> blob_receive(std::uint64_t, std::string, std::uint64_t, std::unique_ptr<ControlRecv>,
                                            InboxSender) override {
    return none();
  }
  boost::asio::awaitable<void> tunnel_stream(kova::v1::TunnelConnect, LinkBiStream) override { return none(); }
  boost::asio::awaitable<void> file_stream(kova::v1::StreamOpen, LinkBiStream, InboxSender) override { return none(); }
  boost::asio::awaitable<void> terminal_stream(std::uint32_t, KeptRegistry::StreamAttach,
                                               kova_rt::mpsc::Receiver<TerminalChunk>, LinkBiStream) override {
    return none();
  }
  boost::asio::awaitable<void> screenshot(kova::v1::ScreenshotRequest, OutboundSender) override { return none(); }
  boost::asio::awaitable<void> clipboard_read(std::vector<std::string>, bool, InboxSender) override { return none(); }
  boost::asio::awaitable<void> clipboard_write(std::vector<ClipData>) override { return none(); }
  boost::asio::awaitable<void> blob_send(std::uint64_t, std::string, std::vector<std::uint8_t>) override {
    return none();
  }
  boost::asio::awaitable<void> cursor_stream(kova_rt::mpsc::Receiver<host_event::CursorShape>) override {
    return none();
  }
};

// Runs a real session loop on a test runtime, with fakes for the link, the media flow and the
// desktop. Messages go in through the control queue and answers are read from the outbound queue,
// so a command passes the session's gate, the task and the host before its result shows up in
// `sent`.
struct ControlLoop {
  kova_rt::TestRuntime rt;
  std::optional<OutboundReceiver> out;
  std::shared_ptr<kova_test::FakeSessionLink> link = std::make_shared<kova_test::FakeSessionLink>();
  std::shared_ptr<kova_test::FakeMediaFlow> flow = std::make_shared<kova_test::FakeMediaFlow>();
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  std::optional<ControlQueueSender> control_tx;
  std::optional<SessionCommandSender> commands_tx;
  std::unique_ptr<Session> s;
  kova_rt::JoinHandle<void> loop;

  ControlLoop() {
    auto [tx, rx] = make_outbound_queue();
    out.emplace(std::move(rx));
    s = std::make_unique<Session>(tx, rt.executor(), rt.clock());
    s->ports.link = link;
    s->media.flow = flow;
    s->media.desktop = kova_test::session_desktop(host);
    // Permissions are set in two places: what the peer was granted and what the media side
    // currently has. Tests narrow the second to make the session's gate refuse.
    s->peer.granted = all_permissions();
    s->media.permissions = all_permissions();
    s->media.features = all_features();
    // Has to follow the line that fills the features, because `ControlTasks` copies the map here
    // and would otherwise keep one without them.
    s->ports.tasks = std::make_shared<ControlTasks>(host, tx, s->permission_cell(), s->media.features);
    auto [ctx, crx] = make_control_queue();
    control_tx.emplace(std::move(ctx));
    s->sources.control.emplace(std::move(crx));
    auto [htx, hrx] = kova_rt::mpsc::unbounded_channel<SessionCommand>();
    commands_tx.emplace(std::move(htx));
    s->sources.host_commands.emplace(std::move(hrx));
    // Started only once the ports, permissions and queues are in place, since the loop works on
    // `*s`. Running until idle then gets its start-up out of the way before a test sends anything.
    loop = spawn_session_main_loop(*s);
    rt.run_until_idle();
  }
  // The loop uses `*s`, so it is aborted and given a chance to unwind before the session goes. The
  // feature tasks are ended last, while the host and the queues still exist.
  ~ControlLoop() {
    loop.abort();
    rt.run_until_idle();
    rt.block_on(s->feature_tasks.shutdown());
  }
  // Runs until idle after queueing, so on return the message has been handled and its answers are
  // waiting, unless the host is told to hold them back.
  void send(std::function<void(kova::v1::ViewerMessage&)> f) {
    kova::v1::ViewerMessage m;
    f(m);
    (void)control_tx->try_send(ControlItem(std::move(m)));
    rt.run_until_idle();
  }
  void send_command(kova::v1::HostCommand c) {
    send([&](auto& m) { *m.mutable_command() = std::move(c); });
  }
  std::vector<kova::v1::HostMessage> sent() {
    std::vector<kova::v1::HostMessage> v;
    while (auto m = out->try_recv()) {
      // Stats messages are left out because they would shift the positions the tests index by.
      if (m->msg_case() != Case::kStats) v.push_back(std::move(*m));
    }
    return v;
  }
};

TEST(HostControlLoop, PrivacyThenBlockInputCarriesBothFlags) {
  ControlLoop f;
  f.send_command(command(1, [](auto& c) { c.set_privacy_mode(true); }));
  f.send_command(command(2, [](auto& c) { c.set_block_input(true); }));
  const auto out = f.sent();
  // Two messages per command: the new privacy state first, then the result. The second state
  // repeats privacy mode along with the blocked input, so it is the full state and not just the
  // change.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].privacy().privacy_mode());
  EXPECT_FALSE(out[0].privacy().input_blocked());
  EXPECT_EQ(out[1].command_result().id(), 1u);
  EXPECT_TRUE(out[1].command_result().ok());
  EXPECT_TRUE(out[2].privacy().privacy_mode());
  EXPECT_TRUE(out[2].privacy().input_blocked());
  EXPECT_EQ(out[3].command_result().id(), 2u);
  EXPECT_TRUE(f.s->host.privacy_mode());
  EXPECT_TRUE(f.s->host.input_blocked());
}

TEST(HostControlLoop, RefusalsAreAnsweredAndFailuresLeaveTheStateAlone) {
  ControlLoop f;
  // Three ways to fail: the first command is not supported at all, the second is turned down by
  // the host, and the third meets a feature set to version 0.
  f.send_command(command(1, [](auto& c) { c.set_switch_user_session(3); }));
  f.host->command_script = {HostError(HostError::Kind::NoConsoleUser)};
  f.send_command(command(2, [](auto& c) { c.set_privacy_mode(true); }));
  f.s->media.features[kFeatureBlockInput] = 0;
  f.send_command(command(3, [](auto& c) { c.set_block_input(true); }));
  const auto out = f.sent();
  ASSERT_EQ(out.size(), 3u);
  const std::vector<std::string> codes = {"unsupported", "no console user session", "unsupported"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Commands are numbered from 1, so answer `i` belongs to command `i + 1`. Even those stopped
    // at the gate get an answer under their own id.
    EXPECT_EQ(out[i].command_result().id(), i + 1);
    EXPECT_FALSE(out[i].command_result().ok());
    EXPECT_EQ(out[i].command_result().error().code(), codes[i]);
  }
  // The privacy flag follows the host's success, not the viewer's request.
  EXPECT_FALSE(f.s->host.privacy_mode());
  // Only the one that passed the session's gate reached the host.
  EXPECT_EQ(f.host->control_calls, std::vector<std::string>{"command:2"});
}

TEST(HostControlLoop, RestartKeepsItsGoodbyeAgainstLaterReasons) {
  ControlLoop f;
  // Keeps the restart waiting at the host until the release below, so its outcome arrives as a
  // separate step, still ahead of the viewer's goodbye.
  f.host->hold_control = true;
  f.send_command(command(4, [](auto& c) { c.set_power(kova::v1::PowerAction::POWER_ACTION_RESTART); }));
  f.host->release_control();
  f.rt.run_until_idle();
  f.send([](auto& m) { m.mutable_goodbye(); });
  f.rt.run_until_idle();
  // The goodbye came second and did not replace the reason set by the restart. The close also
  // stays resumable.
  EXPECT_EQ(f.s->close.reason().reason, kova::v1::CloseReason::CLOSE_REASON_HOST_RESTARTING);
  EXPECT_EQ(f.s->close.reason().text, "host.restarting");
  EXPECT_TRUE(f.s->close.reason().resumable);
}

TEST(HostControlLoop, ModeRequestsWithoutTheGateStartNothing) {
  // Takes away either the permission or the feature, with a new loop each time, so each is shown
  // to be enough on its own.
  for (const bool drop_permission : {true, false}) {
    ControlLoop f;
    if (drop_permission) {
      f.s->media.permissions.control = false;
    } else {
      f.s->media.features.erase(kFeatureDisplayModes);
    }
    f.send([](auto& m) { m.mutable_set_display_mode()->set_display(1); });
    EXPECT_TRUE(f.host->control_calls.empty());
    // A display-mode request stopped at the gate gets no answer, unlike a refused command.
    EXPECT_TRUE(f.sent().empty());
  }
  ControlLoop f;
  // With the gate open, a failure at the host does produce a notice, so the silence above comes
  // from the gate and not from a lost message.
  f.host->display_mode_script = {HostError(HostError::Kind::Message, "mode not offered")};
  f.send([](auto& m) { m.mutable_set_display_mode()->set_display(1); });
  const auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].notice().text().code(), "host.display_mode_failed: mode not offered");
}

TEST(HostControlLoop, PasswordNeverReachesTheLogs) {
  // Turns on the most detailed level before the loop exists, so its start-up is captured too.
  kova_rt::log::init(*kova_rt::log::Filter::parse("trace"));
  ::testing::internal::CaptureStderr();
  {
    // The inner scope ends the loop before the captured text is read, so what it logs while
    // shutting down is searched as well.
    ControlLoop f;
    std::string seen;
    f.host->on_command = [&](const kova::v1::HostCommand& c) { seen = c.type_os_password(); };
    f.send_command(command(21, [](auto& c) { c.set_type_os_password(std::string(kPassword)); }));
    // Sends the password down three paths: accepted, refused by the session's gate, and refused by
    // the host as busy.
    f.s->media.permissions.control = false;  // refused by the session's gate
    f.send_command(command(22, [](auto& c) { c.set_type_os_password(std::string(kPassword)); }));
    f.s->media.permissions.control = true;
    f.host->command_script = {HostError(HostError::Kind::Busy)};
    f.send_command(command(23, [](auto& c) { c.set_type_os_password(std::string(kPassword)); }));
    EXPECT_EQ(seen, kPassword);
    const auto out = f.sent();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].command_result().ok());
    EXPECT_EQ(out[1].command_result().error().code(), "permission");
    EXPECT_EQ(out[2].command_result().error().code(), "busy");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Puts the usual log settings back before the checks, so a failing one does not leave trace
  // output on for later tests.
  kova_rt::log::init_from_env();
  // An empty log would make the search below pass without proving anything.
  EXPECT_FALSE(log.empty());  // the loop did log, at every level
  // Four characters are enough to fail, so a shortened password counts as a leak too.
  EXPECT_FALSE(holds_any_window(log, kPassword, 4)) << log;
}

}  // namespace host_control_test
}  // namespace kova_session
