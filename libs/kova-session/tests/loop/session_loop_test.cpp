/*
 * Runs a whole session main loop on a test runtime whose clock the tests advance by hand, with
 * recording fakes for the link, the media flow, the displays, the metrics and the feature tasks.
 * Input enters through the loop's own sources: the control queue, host commands, host events, the
 * inbox, the microphone channel and datagrams pushed into the link. Results are read from the
 * outbound queue, the link's sent datagrams and the fakes' records. Tests change the session's
 * permissions, features or ports before starting the loop, because it works on that same session
 * object. Reading the outbound queue empties it, so each check sees what was queued since the last
 * one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/v1/chat.kova.hpp"
#include "kova/v1/clipboard.kova.hpp"
#include "kova/v1/command.kova.hpp"
#include "kova/v1/common.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova/v1/video.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_flow/pass_flow.hpp"
#include "kova_session/input/input_state.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/loop/session_tasks.hpp"
#include "kova_session/streams/stream_writer.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_test/fake_session_link.hpp"
#include "kova_trust/crypto/random.hpp"
#include "fakes/fake_worker_link.hpp"
#include "fakes/test_values.hpp"

namespace kova_session {
namespace {

using testing::all_permissions;

using namespace std::chrono_literals;
using Case = kova::v1::HostMessage::MsgCase;

// Keeps counter names in the order they were raised and ignores gauges. Tests compare the whole
// list, so one counter too many fails them just like a missing one.
struct Metrics final : MetricsSink {
  std::vector<std::string> counters;
  void counter(std::string_view n) override { counters.emplace_back(n); }
  void gauge(std::string_view, double) override {}
};

// Stands for the session's entry in the session table. The removed flag lets the close tests tell
// an end that leaves the entry in place from a final one. It is also set when the host changes
// permissions, while the session itself goes on.
struct TableEntry final : SessionTableEntry {
  int touches = 0;
  bool removed = false;
  void touch(kova_rt::Instant) override { ++touches; }
  void store_settings(const kova::v1::SessionSettings&) override {}
  void remove() override { removed = true; }
};

// Records which feature task the session started, and runs none.
struct Tasks final : SessionTasks {
  // Most overrides are plain functions that add a name here and then return an awaitable, so the
  // entry appears at the call itself, even before the awaitable runs. Streams that go through
  // held() are added only once their coroutine is run.
  std::vector<std::string> started;
  // The types asked for by each clipboard read, one list per call, so that a read with an empty
  // list can be told from no read at all.
  std::vector<std::vector<std::string>> read_types;
  // A task that ends at once. Work whose result would come from the real task, such as the answer
  // to a host command, therefore produces no outbound message in these tests.
  boost::asio::awaitable<void> noop() { co_return; }
  boost::asio::awaitable<void> read_stream_open(std::unique_ptr<ControlRecv>, std::unique_ptr<ControlSend>,
                                                InboxSender, kova_rt::Clock&) override {
    started.emplace_back("stream");
    return noop();
  }
  boost::asio::awaitable<void> display_mode(kova::v1::SetDisplayMode, InboxSender) override {
    started.emplace_back("mode");
    return noop();
  }
  boost::asio::awaitable<void> command(kova::v1::HostCommand, InboxSender) override {
    started.emplace_back("command");
    return noop();
  }
  boost::asio::awaitable<void> screenshot(kova::v1::ScreenshotRequest, OutboundSender) override {
    started.emplace_back("screenshot");
    return noop();
  }
  boost::asio::awaitable<void> clipboard_read(std::vector<std::string> types, bool, InboxSender) override {
    started.emplace_back("clip-read");
    read_types.push_back(std::move(types));
    return noop();
  }
  boost::asio::awaitable<void> clipboard_write(std::vector<ClipData>) override {
    started.emplace_back("clip-write");
    return noop();
  }
  boost::asio::awaitable<void> blob_send(std::uint64_t, std::string, std::vector<std::uint8_t>) override {
    started.emplace_back("blob");
    return noop();
  }
  boost::asio::awaitable<void> cursor_stream(kova_rt::mpsc::Receiver<host_event::CursorShape>) override {
    started.emplace_back("cursor");
    return noop();
  }
  // A coroutine itself, unlike its neighbours, because it has to own the receiving side across the
  // wait in held(). A plain function returning held() would destroy its parameter, and with it the
  // stream, on return.
  boost::asio::awaitable<void> blob_receive(std::uint64_t, std::string, std::uint64_t,
                                            std::unique_ptr<ControlRecv> recv, InboxSender) override {
    const auto stream = std::move(recv);  // the stream lives as long as its task
    co_await held("blob-in");
  }
  // Tunnel, file and terminal streams run until the test closes `hold`.
  std::optional<kova_rt::mpsc::Sender<int>> hold_tx;
  // Shared by all held tasks of a test. Nothing is sent on the channel; while hold_tx lives,
  // recv() simply waits, so a task stays running until the session ends it. Left null, held()
  // returns at once, which is enough for tests that only look at what was started.
  std::shared_ptr<kova_rt::mpsc::Receiver<int>> hold_rx;
  int running = 0;
  // Takes the name by value because the coroutine starts after the caller's temporary string is
  // gone. The running count goes up here and comes down again through Done.
  boost::asio::awaitable<void> held(std::string name) {
    started.push_back(name);
    ++running;
    // Lowers the count in its destructor, so it falls both when the wait ends normally and when
    // the coroutine is destroyed by a cancellation. Without this the revocation tests could not
    // see that a stream's task had ended.
    struct Done {
      int& n;
      ~Done() { --n; }
    } done{running};
    if (hold_rx) (void)co_await hold_rx->recv();
  }
  boost::asio::awaitable<void> tunnel_stream(kova::v1::TunnelConnect, LinkBiStream) override {
    return held("tunnel");
  }
  boost::asio::awaitable<void> file_stream(kova::v1::StreamOpen, LinkBiStream, InboxSender) override {
    return held("files");
  }
  // Replay bytes of each attached terminal stream, in the order of attachment. They are recorded
  // apart from terminal_output, so a test can check which bytes came as replay and which came
  // live.
  std::vector<Bytes> terminal_replays;
  std::optional<kova_rt::mpsc::Receiver<TerminalChunk>> terminal_output;
  // Moves the replay and the output receiver into the recorder before the held task starts.
  // Keeping the receiver here leaves the output channel open, and the test reads live chunks from
  // it in place of a viewer.
  boost::asio::awaitable<void> terminal_stream(std::uint32_t, KeptRegistry::StreamAttach attach,
                                               kova_rt::mpsc::Receiver<TerminalChunk> output, LinkBiStream) override {
    terminal_replays.push_back(std::move(attach.replay));
    terminal_output.emplace(std::move(output));
    return held("terminal");
  }
};


// Owns a session wired to fakes and the far ends of its queues. Members are destroyed in reverse
// order, so the session goes before the fakes and queue ends declared above it, and the runtime
// goes last.
struct LoopFixture {
  kova_rt::TestRuntime rt;
  std::optional<OutboundReceiver> out;
  std::shared_ptr<kova_test::FakeSessionLink> link = std::make_shared<kova_test::FakeSessionLink>();
  std::shared_ptr<kova_test::FakeMediaFlow> flow = std::make_shared<kova_test::FakeMediaFlow>();
  std::shared_ptr<kova_test::FakeDisplayStreams> displays = std::make_shared<kova_test::FakeDisplayStreams>();
  std::shared_ptr<kova_test::FakeDisplayService> display_service = std::make_shared<kova_test::FakeDisplayService>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::shared_ptr<TableEntry> entry = std::make_shared<TableEntry>();
  std::shared_ptr<Tasks> tasks = std::make_shared<Tasks>();
  // The sending ends are optional so that a test can close a source by resetting its sender. That
  // is how the closed control stream and the closed host event source are produced.
  std::optional<ControlQueueSender> control_tx;
  std::optional<SessionCommandSender> commands_tx;
  std::optional<HostEventSender> events_tx;
  std::unique_ptr<Session> s;
  kova_rt::JoinHandle<void> loop;

  // Sets up the most permissive session: every permission and all feature ids from 1 to 48. Gate
  // tests then take away exactly one thing, which makes that thing the only possible cause of a
  // refusal.
  LoopFixture() {
    auto [tx, rx] = make_outbound_queue();
    out.emplace(std::move(rx));
    s = std::make_unique<Session>(std::move(tx), rt.executor(), rt.clock());
    s->ports.link = link;
    s->media.flow = flow;
    s->media.displays = displays;
    s->media.display_service = display_service;
    s->ports.metrics = metrics;
    s->ports.table_entry = entry;
    s->ports.tasks = tasks;
    // User 501 is the one this session belongs to. Console notices naming 501 leave it running,
    // while those naming 502 end it as a user switch.
    s->peer.console_uid = 501;
    // What the peer was granted is the ceiling, and media.permissions is what applies now. Both
    // start out full; a test of narrowing has to set both.
    s->peer.granted = all_permissions();
    s->media.permissions = all_permissions();
    for (std::int32_t f = 1; f <= 48; ++f) s->media.features[f] = 1;
    auto [ctx, crx] = make_control_queue();
    control_tx.emplace(std::move(ctx));
    s->sources.control.emplace(std::move(crx));
    auto [htx, hrx] = kova_rt::mpsc::unbounded_channel<SessionCommand>();
    commands_tx.emplace(std::move(htx));
    s->sources.host_commands.emplace(std::move(hrx));
    auto [etx, erx] = kova_rt::broadcast::channel<HostEvent>(16);
    events_tx.emplace(std::move(etx));
    s->sources.host_events.emplace(std::move(erx));
  }
  // The order matters. The loop is aborted first and given a chance to unwind while the session it
  // refers to still exists; then the feature tasks it spawned are shut down. Only after this body
  // do the members start to go.
  ~LoopFixture() {
    loop.abort();
    rt.run_until_idle();
    rt.block_on(s->feature_tasks.shutdown());
  }

  // Kept out of the constructor so that a test can narrow permissions, swap ports or fill queues
  // first. Items queued before this call are all ready in the loop's first round.
  void start() { loop = spawn_session_main_loop(*s); }
  // Queues one message and runs the loop until it has nothing left to do, so the effects are there
  // when this returns. Tests that need two messages waiting at the same time use control_tx
  // directly.
  void send(kova::v1::ViewerMessage m) {
    (void)control_tx->try_send(ControlItem(std::move(m)));
    rt.run_until_idle();
  }
  // What the session queued; the host statistics of the tick only when asked.
  std::vector<kova::v1::HostMessage> sent(bool with_stats = false) {
    std::vector<kova::v1::HostMessage> v;
    // Takes everything off the queue, so a second call returns only newer messages. Statistics
    // that were not asked for are discarded here as well, not kept for a later call that asks for
    // them.
    while (auto m = out->try_recv()) {
      if (with_stats || m->msg_case() != Case::kStats) v.push_back(std::move(*m));
    }
    return v;
  }
  // Empties the queue just as sent() does. Use one or the other for the same batch of messages.
  std::vector<Case> sent_cases(bool with_stats = false) {
    std::vector<Case> v;
    for (const auto& m : sent(with_stats)) v.push_back(m.msg_case());
    return v;
  }
  bool ended() { return loop.is_finished(); }
};

kova::v1::ViewerMessage msg(std::function<void(kova::v1::ViewerMessage&)> f) {
  kova::v1::ViewerMessage m;
  f(m);
  return m;
}

// ---- close reasons ---------------------------------------------------------

TEST(SessionLoop, CloseReasons) {
  // One way to end the session and the close record it must leave. In this table the entry is
  // removed only where the session cannot be resumed, but the reverse does not hold: a protocol
  // error or a host shutdown is not resumable and still leaves the entry alone. For example, a
  // goodbye with retry set is resumable and keeps the entry, while a plain goodbye removes it.
  struct Row {
    const char* name;
    std::function<void(LoopFixture&)> cause;
    kova::v1::CloseReason reason;
    const char* text;
    bool resumable;
    std::optional<ErrorKind::Variant> error;
    bool entry_removed;
  };
  using V = ErrorKind::Variant;
  using R = kova::v1::CloseReason;
  // The normal reason also covers a reset or closed link and a control stream that ended. What
  // tells those apart from a wanted end is the text, the resumable flag and the error variant, so
  // the rows check all of them.
  constexpr R kNormal = R::CLOSE_REASON_NORMAL;
  constexpr R kProtocol = R::CLOSE_REASON_PROTOCOL_ERROR;
  constexpr R kSwitched = R::CLOSE_REASON_USER_SESSION_CHANGED;
  constexpr R kRestarting = R::CLOSE_REASON_HOST_RESTARTING;
  const std::vector<Row> rows = {
      {"control closed", [](LoopFixture& f) { f.control_tx.reset(); }, kNormal, "control stream ended", true,
       V::PeerClosed, false},
      {"reader link error",
       [](LoopFixture& f) { (void)f.control_tx->try_send(std::unexpected(ErrorKind::link("reset"))); }, kNormal,
       "connection lost", true, V::Link, false},
      {"reader decode error",
       [](LoopFixture& f) { (void)f.control_tx->try_send(std::unexpected(ErrorKind::protocol("bad"))); }, kProtocol,
       "bad control frame", false, V::Protocol, false},
      {"second hello", [](LoopFixture& f) { f.send(msg([](auto& m) { m.mutable_hello(); })); }, kProtocol,
       "second hello", false, V::Protocol, false},
      {"goodbye retry",
       [](LoopFixture& f) { f.send(msg([](auto& m) { m.mutable_goodbye()->set_retry(true); })); }, kNormal,
       "viewer.goodbye", true, V::PeerClosed, false},
      {"goodbye final", [](LoopFixture& f) { f.send(msg([](auto& m) { m.mutable_goodbye(); })); }, kNormal,
       "viewer.goodbye", false, V::PeerClosed, true},
      {"end session", [](LoopFixture& f) { f.send(msg([](auto& m) { m.set_end_session(true); })); }, kNormal,
       "viewer.session_ended", false, std::nullopt, true},
      {"link closed", [](LoopFixture& f) { f.link->close(); }, kNormal, "link closed", true, V::Link, false},
      {"user switched",
       [](LoopFixture& f) { (void)f.events_tx->send(host_event::ConsoleNotice{host_event::ConsoleGranted{502}}); },
       kSwitched, "host.user_switched", true, std::nullopt, false},
      {"nobody at console", [](LoopFixture& f) { (void)f.events_tx->send(host_event::ConsoleNotice{}); }, kSwitched,
       "host.user_switched", true, std::nullopt, false},
      {"agent of another user lost",
       [](LoopFixture& f) {
         (void)f.events_tx->send(host_event::ConsoleNotice{std::nullopt, host_event::ConsoleGranted{502}});
       },
       kSwitched, "host.user_switched", true, std::nullopt, false},
      {"host ended", [](LoopFixture& f) { (void)f.commands_tx->try_send(CommandEnd{}); }, kNormal, "host.ended",
       false, std::nullopt, true},
      {"daemon shutting down", [](LoopFixture& f) { (void)f.commands_tx->try_send(CommandHostStop{false}); },
       R::CLOSE_REASON_HOST_SHUTDOWN, "host.shutdown", false, std::nullopt, false},
      {"daemon restarting", [](LoopFixture& f) { (void)f.commands_tx->try_send(CommandHostStop{true}); },
       kRestarting, "host.restarting", true, std::nullopt, false},
      {"kova session ended",
       [](LoopFixture& f) { (void)f.s->sources.inbox_tx.try_send(inbox::KovaSessionEnded{}); }, kNormal,
       "host.session_ended", false, std::nullopt, true},
      {"restart succeeded",
       [](LoopFixture& f) {
         // A finished power command marked as a restart must leave the same record as a host stop
         // with its restart flag set: reason, text and resumable flag all match the row above.
         inbox::CommandOutcome o;
         o.op = kova::v1::HostCommand::OpCase::kPower;
         o.power_restart = true;
         (void)f.s->sources.inbox_tx.try_send(o);
       },
       kRestarting, "host.restarting", true, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a new fixture because a close is final: the loop has returned and the first
    // reason recorded stays.
    LoopFixture f;
    f.start();
    // Lets the loop reach its waiting state first, so that the cause has to wake it rather than
    // being found already queued at the start.
    f.rt.run_until_idle();
    row.cause(f);
    f.rt.run_until_idle();
    ASSERT_TRUE(f.ended());
    const CloseRecord& c = f.s->close.reason();
    EXPECT_EQ(c.reason, row.reason);
    EXPECT_EQ(c.text, row.text);
    EXPECT_EQ(c.resumable, row.resumable);
    EXPECT_EQ(c.error.has_value(), row.error.has_value());
    // The variants are compared only when both sides have one. The check before this reports a
    // mismatch but does not stop the test, and reading an empty optional would be undefined.
    if (c.error && row.error) {
      EXPECT_EQ(c.error->variant(), *row.error);
    }
    EXPECT_EQ(f.entry->removed, row.entry_removed);
  }
}

// A console notice is judged by the user it names. With 501 in either place the session stays; the
// table above shows that 502 in either place, or nobody at all, ends it. The second half checks
// that the first close reason stands.
TEST(SessionLoop, SameConsoleUserAndFirstReasonWins) {
  LoopFixture f;
  f.start();
  (void)f.events_tx->send(host_event::ConsoleNotice{host_event::ConsoleGranted{501}});
  f.rt.run_until_idle();
  EXPECT_FALSE(f.ended());
  // The agent of the session's own user went away and came back: the same
  // user all along.
  (void)f.events_tx->send(host_event::ConsoleNotice{std::nullopt, host_event::ConsoleGranted{501}});
  (void)f.events_tx->send(host_event::ConsoleNotice{host_event::ConsoleGranted{501}});
  f.rt.run_until_idle();
  EXPECT_FALSE(f.ended());
  // Two reasons queued before the loop runs: the first one handled wins and
  // the loop leaves before taking the second.
  (void)f.control_tx->try_send(ControlItem(msg([](auto& m) { m.mutable_goodbye()->set_retry(true); })));
  (void)f.control_tx->try_send(ControlItem(msg([](auto& m) { m.mutable_hello(); })));
  f.rt.run_until_idle();
  ASSERT_TRUE(f.ended());
  EXPECT_EQ(f.s->close.reason().text, "viewer.goodbye");
  // Records a reason by hand after the loop has ended. The text must not change, so late failures
  // during teardown cannot replace what the viewer and the logs are told.
  f.s->record_close(kova::v1::CloseReason::CLOSE_REASON_PROTOCOL_ERROR, "later", false, std::nullopt);
  EXPECT_EQ(f.s->close.reason().text, "viewer.goodbye");
}

// ---- dispatch gates --------------------------------------------------------

TEST(SessionDispatch, GatesDropWithoutAction) {
  // Each row is run twice. With the gate open the message must act, and with it closed the same
  // message must do nothing but raise one counter. Without the first run, a message dropped for
  // some unrelated reason would also pass.
  struct Row {
    const char* name;
    std::function<void(LoopFixture&)> narrow;  // takes away the gate
    kova::v1::ViewerMessage message;
    const char* task;  // the task started when the gate passes
  };
  // Erases the feature's entry from the map, which is how a session without that feature looks to
  // the dispatcher.
  const auto no_feature = [](std::int32_t feature) {
    return [feature](LoopFixture& f) { f.s->media.features.erase(feature); };
  };
  // Takes a pointer to the permission member, so one helper can switch off whichever flag a row
  // names. The change is made before the loop starts.
  const auto no_permission = [](bool Permissions::*flag) {
    return [flag](LoopFixture& f) { f.s->media.permissions.*flag = false; };
  };
  const std::vector<Row> rows = {
      {"mode without control", no_permission(&Permissions::control),
       msg([](auto& m) { m.mutable_set_display_mode(); }), "mode"},
      {"mode without feature", no_feature(kFeatureDisplayModes), msg([](auto& m) { m.mutable_set_display_mode(); }),
       "mode"},
      {"screenshot without view", no_permission(&Permissions::view), msg([](auto& m) { m.mutable_screenshot(); }),
       "screenshot"},
      {"screenshot without feature", no_feature(kFeatureScreenshot), msg([](auto& m) { m.mutable_screenshot(); }),
       "screenshot"},
      {"clip offer without clipboard", no_permission(&Permissions::clipboard),
       msg([](auto& m) {
         // Carries its two bytes inline, so with the gate open the write starts straight away and
         // no clip request has to go out first.
         auto* f = m.mutable_clip_offer();
         f->set_id(1);
         kova::v1::ClipFormat cf;
         cf.set_mime("text/plain");
         cf.set_inline_("hi");
         f->mutable_formats()->push_back(cf);
       }),
       "clip-write"},
      {"clip request without feature", no_feature(kFeatureClipText),
       msg([](auto& m) { m.mutable_clip_request()->set_id(3); }), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The inner scope tears this session down completely before the narrowed one is built.
      LoopFixture open;
      open.start();
      open.send(row.message);
      // The clip request row has no task to look for. There the empty counter list alone shows
      // that the gate let the message through.
      if (row.task) {
        EXPECT_EQ(open.tasks->started, std::vector<std::string>{row.task});
      }
      EXPECT_TRUE(open.metrics->counters.empty());
    }
    LoopFixture f;
    row.narrow(f);
    f.start();
    f.send(row.message);
    EXPECT_TRUE(f.tasks->started.empty());
    EXPECT_TRUE(f.sent().empty());
    // A dropped message costs exactly one count, gets no answer and does not end the session.
    EXPECT_EQ(f.metrics->counters, std::vector<std::string>{"kova.session.dropped_control"});
    EXPECT_FALSE(f.ended());
  }
}

// Unlike gated control messages, a refused host command is answered, with a result that carries
// its own id and an error code. A missing feature gives "unsupported" and a missing permission
// gives "permission". A command with no operation and a switch of user are "unsupported" even
// though everything is granted here.
TEST(SessionDispatch, HostCommandRefusals) {
  struct Row {
    const char* name;
    std::function<void(LoopFixture&)> narrow;
    std::function<void(kova::v1::HostCommand&)> op;
    std::optional<std::string> refusal;
  };
  const std::vector<Row> rows = {
      {"power ok", [](LoopFixture&) {}, [](auto& c) { c.set_power(kova::v1::PowerAction::POWER_ACTION_LOCK); },
       std::nullopt},
      {"power without feature", [](LoopFixture& f) { f.s->media.features.erase(kFeaturePower); },
       [](auto& c) { c.set_power(kova::v1::PowerAction::POWER_ACTION_LOCK); }, "unsupported"},
      {"power without permission", [](LoopFixture& f) { f.s->media.permissions.power = false; },
       [](auto& c) { c.set_power(kova::v1::PowerAction::POWER_ACTION_LOCK); }, "permission"},
      {"block input without privacy", [](LoopFixture& f) { f.s->media.permissions.privacy = false; },
       [](auto& c) { c.set_block_input(true); }, "permission"},
      {"switch user", [](LoopFixture&) {}, [](auto& c) { c.set_switch_user_session(2); }, "unsupported"},
      {"no op", [](LoopFixture&) {}, [](auto&) {}, "unsupported"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopFixture f;
    row.narrow(f);
    f.start();
    f.send(msg([&](auto& m) {
      auto* c = m.mutable_command();
      c->set_id(7);
      row.op(*c);
    }));
    const auto out = f.sent();
    if (!row.refusal) {
      EXPECT_EQ(f.tasks->started, std::vector<std::string>{"command"});
      EXPECT_TRUE(out.empty());
      // An accepted command gets its answer from its task. The recorder runs none, so the outbound
      // queue has to be empty and there is no result to check.
      continue;
    }
    EXPECT_TRUE(f.tasks->started.empty());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].command_result().id(), 7u);
    EXPECT_FALSE(out[0].command_result().ok());
    EXPECT_EQ(out[0].command_result().error().code(), *row.refusal);
  }
}

// Covers three rules of the dispatcher: the limit on "unsupported" answers, the clamping of a
// viewer's frame rate, and the datagram size taken from link limits.
TEST(SessionDispatch, UnsupportedOncePerSecondAndVideoLimits) {
  LoopFixture f;
  // The stream entry is made by hand with the test holding the receiving end, so commands the
  // session sends to stream 2 can be read directly from crx.
  auto [ctx, crx] = kova_rt::mpsc::unbounded_channel<DisplayStreamCommand>();
  DisplayStreamEntry e;
  e.display = 4;
  e.stream = 2;
  e.commands = std::move(ctx);
  f.s->media.streams.entries.push_back(std::move(e));
  f.start();
  const auto critical = msg([](auto& m) { m.mutable_scope()->set_critical(true); });
  f.send(critical);
  f.send(critical);
  EXPECT_EQ(f.sent_cases(), std::vector<Case>{Case::kUnsupportedFeature});
  f.rt.advance(1s);
  f.send(critical);
  EXPECT_EQ(f.sent_cases(), std::vector<Case>{Case::kUnsupportedFeature});
  f.send(msg([](auto& m) { m.mutable_scope()->set_critical(false); }));
  // Only the message that was not critical is counted as dropped. The second critical message,
  // held back by the limit, gets neither an answer nor a count.
  EXPECT_EQ(f.metrics->counters, std::vector<std::string>{"kova.session.dropped_control"});

  // The asked frame rate is clamped to 1 through 240: 0 becomes 1, 1,000 becomes 240 and 30 passes
  // unchanged.
  for (auto [asked, fps] : {std::pair{0u, 1u}, {1'000u, 240u}, {30u, 30u}}) {
    f.send(msg([&](auto& m) {
      m.mutable_video()->set_stream(2);
      m.mutable_video()->set_max_fps(asked);
    }));
    auto c = crx.try_recv();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(std::get<stream_command::SetRate>(*c), (stream_command::SetRate{0, fps}));
  }
  // link_limits: below 1,200 changes nothing; otherwise the smaller of both.
  f.link->max_datagram = 1'300;
  // 1,199 adds no entry, 1,200 is passed on as it is, and 1,400 is cut to the link's 1,300. Three
  // messages therefore leave two sizes with the flow.
  for (std::uint32_t asked : {1'199u, 1'200u, 1'400u}) {
    f.send(msg([&](auto& m) { m.mutable_link_limits()->set_max_datagram_bytes(asked); }));
  }
  EXPECT_EQ(f.flow->max_datagram_sizes, (std::vector<std::size_t>{1'200, 1'300}));
}

// Follows a viewer's offer to the host clipboard and a host change back to the viewer. Inline
// content of up to 16,384 bytes is written at once; anything larger is asked for by a clip request
// and written when the data arrives. Offer ids must rise, and one format may hold at most
// 8,388,608 bytes.
TEST(SessionDispatch, ViewerClipboardOffer) {
  LoopFixture f;
  f.start();
  const auto offer = [](std::uint64_t id, std::size_t inline_size, std::uint64_t size, const char* mime) {
    return msg([=](auto& m) {
      auto* o = m.mutable_clip_offer();
      o->set_id(id);
      kova::v1::ClipFormat cf;
      cf.set_mime(mime);
      cf.set_inline_(std::string(inline_size, 'a'));
      cf.set_size(size);
      o->mutable_formats()->push_back(cf);
    });
  };
  f.send(offer(5, 16'384, 16'384, "text/plain"));
  EXPECT_EQ(f.tasks->started, std::vector<std::string>{"clip-write"});
  f.send(offer(5, 10, 10, "text/plain"));  // not newer: ignored whole
  f.send(offer(6, 0, 8'388'609, "text/plain"));  // too large to ask for
  f.send(offer(7, 0, 5, "application/zip"));     // not a clipboard type
  EXPECT_EQ(f.tasks->started, std::vector<std::string>{"clip-write"});
  EXPECT_TRUE(f.sent().empty());
  // One byte above the inline limit: the inline content is not used, and the session asks for the
  // format instead. The id of that request is needed below to deliver the data.
  f.send(offer(8, 16'385, 16'385, "text/html"));
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].clip_request().offer(), 8u);
  EXPECT_EQ(out[0].clip_request().mime(), "text/html");
  // The bytes arrive later; the write happens then, and the Mac's echo of
  // that write is not offered back.
  (void)f.s->sources.inbox_tx.try_send(
      inbox::ViewerClipData{out[0].clip_request().id(), std::vector<std::uint8_t>(16'385, 'b')});
  f.rt.run_until_idle();
  EXPECT_EQ(f.tasks->started.back(), "clip-write");
  (void)f.s->sources.inbox_tx.try_send(
      inbox::HostClipboardRead{{ClipData{"text/html", std::vector<std::uint8_t>(16'385, 'b')}}, std::nullopt});
  f.rt.run_until_idle();
  EXPECT_TRUE(f.sent().empty());
  // A real change is offered; a large text goes by size only.
  (void)f.s->sources.inbox_tx.try_send(inbox::HostClipboardRead{
      {ClipData{"text/plain", std::vector<std::uint8_t>(16'385, 'c')}, ClipData{"text/rtf", {'x'}}}, std::nullopt});
  f.rt.run_until_idle();
  out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  // The same limit holds in this direction. The 16,385 bytes of plain text are announced with
  // their size and no content, while the single byte of rich text travels inside the offer.
  ASSERT_EQ(out[0].clip_offer().formats().size(), 2u);
  EXPECT_TRUE(out[0].clip_offer().formats()[0].inline_().empty());
  EXPECT_EQ(out[0].clip_offer().formats()[0].size(), 16'385u);
  EXPECT_EQ(out[0].clip_offer().formats()[1].inline_(), "x");
  // A request naming an older offer is cancelled.
  f.send(msg([&](auto& m) {
    m.mutable_clip_request()->set_id(44);
    m.mutable_clip_request()->set_offer(out[0].clip_offer().id() - 1);
    m.mutable_clip_request()->set_mime("text/rtf");
  }));
  out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  // The viewer gets a cancel bearing its own request id, so it is not left waiting for data of an
  // offer that has been replaced.
  EXPECT_EQ(out[0].clip_cancel().id(), 44u);
}

// One offer holds at most 32 formats and 64 MiB: 100 formats of 8 MiB ask
// for eight of them, 40 small ones for 32 (inline bytes count too).
TEST(SessionDispatch, ViewerClipboardOfferIsBounded) {
  struct Row {
    const char* name;
    std::size_t formats;
    std::uint64_t size;
    std::size_t inline_bytes;  // a first inline format of this size
    std::size_t requests;
  };
  // 64 MiB holds eight formats of 8 MiB. With 16,384 inline bytes already counted the eighth no
  // longer fits, which leaves seven. The small rows stay far below the byte limit and meet the
  // limit of 32 formats instead; an inline format takes one of those places and leaves 31
  // requests.
  const std::vector<Row> rows = {
      {"100 of 8 MiB", 100, 8'388'608, 0, 8},
      {"inline bytes count", 100, 8'388'608, 16'384, 7},
      {"40 small", 40, 16'385, 0, 32},
      {"31 after an inline one", 40, 16'385, 10, 31},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LoopFixture f;
    f.start();
    f.send(msg([&](auto& m) {
      auto* o = m.mutable_clip_offer();
      o->set_id(1);
      if (r.inline_bytes != 0) {
        kova::v1::ClipFormat cf;
        cf.set_mime("text/plain");
        cf.set_inline_(std::string(r.inline_bytes, 'a'));
        o->mutable_formats()->push_back(cf);
      }
      for (std::size_t i = 0; i < r.formats; ++i) {
        kova::v1::ClipFormat cf;
        // Each format gets a type of its own, so that no two of them could be treated as the same
        // one and lower the number of requests.
        cf.set_mime("image/x-" + std::to_string(i));
        cf.set_size(r.size);
        o->mutable_formats()->push_back(cf);
      }
    }));
    EXPECT_EQ(f.sent().size(), r.requests);
  }
}

// Bytes that keep coming on a blob stream keep the offer alive; a claim is
// held while its stream lives and freed for the next one after it.
TEST(ClipboardOffers, BlobBytesAreProgress) {
  using namespace std::chrono;
  // Tests the offer bookkeeping alone, with hand-made instants instead of a runtime. The offer
  // waits for one format: request 7, 100 bytes.
  ClipboardOffers c;
  const kova_rt::Instant t0{};
  ClipboardOffers::ViewerOffer offer;
  offer.id = 1;
  offer.pending.push_back({"image/png", 7, 100, {}});
  c.set_viewer_offer(std::move(offer), t0);
  // A claim must name the pending request and its exact size; 99 bytes for a format announced as
  // 100 is refused.
  EXPECT_FALSE(c.claim_blob(7, 99));
  auto claim = c.claim_blob(7, 100);
  ASSERT_TRUE(claim);
  // While the first claim's token is held, the same request cannot be claimed again. Two streams
  // would otherwise deliver data for one format.
  EXPECT_FALSE(c.claim_blob(7, 100));
  EXPECT_EQ(claim->live.get(), 1u);
  for (int i = 1; i <= 4; ++i) {
    // The stream adds to a counter that the offer shares, and the stall check compares it with
    // what it saw before. Ten new bytes every 20 s keep the offer alive to 80 s, although the
    // whole time is far above the 30 s limit.
    claim->received->fetch_add(10);
    EXPECT_FALSE(c.end_stalled_viewer_offer(t0 + i * 20s));
  }
  claim->token.reset();  // the stream ended early
  // The new claim is a temporary that is released at once and brings no bytes, so it does not move
  // the deadline. The last progress was seen at 80 s, which is why 109 s is still in time and 110
  // s is not.
  EXPECT_TRUE(c.claim_blob(7, 100));
  EXPECT_FALSE(c.end_stalled_viewer_offer(t0 + 109s));
  EXPECT_TRUE(c.end_stalled_viewer_offer(t0 + 110s));
  // The cell held the offer's id, 1, while the offer was live and drops to 0 when it ends. A
  // stream that holds the claim can learn from it that its data is no longer wanted.
  EXPECT_EQ(claim->live.get(), 0u);
  EXPECT_FALSE(c.take_viewer_data(7, std::vector<std::uint8_t>(100)));
  // The id of an ended offer is still remembered, so the same offer sent again does not count as
  // new.
  EXPECT_FALSE(c.newer_than_viewer_offer(1));
}

// ---- host commands and events ------------------------------------------------

TEST(SessionHost, PermissionsNarrowNeverWiden) {
  // The host's command is cut down to what the peer was granted. Asking for everything therefore
  // leaves view and audio only, yet the viewer is still sent the permissions and the table entry
  // is removed.
  LoopFixture f;
  f.s->peer.granted = {};
  f.s->peer.granted.view = true;
  f.s->peer.granted.audio = true;
  f.s->media.permissions = f.s->peer.granted;
  // An empty stream entry gives the session something to stop once the view permission goes. The
  // displays must be reset then, and not by the first command, which leaves view on.
  f.s->media.streams.entries.push_back(DisplayStreamEntry{});
  f.start();
  Permissions wide = all_permissions();
  (void)f.commands_tx->try_send(CommandSetPermissions{wide});
  f.rt.run_until_idle();
  EXPECT_EQ(f.s->permissions(), f.s->peer.granted);
  EXPECT_EQ(f.s->permission_cell()->get(), f.s->peer.granted);
  EXPECT_TRUE(f.displays->calls.empty());  // view stayed on
  EXPECT_TRUE(f.entry->removed);
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].permissions().reason().code(), "host.permissions_changed");

  Permissions only_audio;
  only_audio.audio = true;
  (void)f.commands_tx->try_send(CommandSetPermissions{only_audio});
  f.rt.run_until_idle();
  EXPECT_EQ(f.displays->calls, std::vector<std::string>{"reset"});
  // The viewer's settings can never bring a permission back.
  f.send(msg([](auto& m) { m.mutable_select_displays(); }));
  EXPECT_FALSE(f.s->permissions().view);
  EXPECT_EQ(f.metrics->counters, std::vector<std::string>{"kova.session.dropped_control"});
}

// The task finishes when its own predicate turns false, not at every change of the cell. Taking
// files away wakes nothing that watches for tunnel.
TEST(SessionHost, RevokedPermissionEndsWatchingTask) {
  kova_rt::TestRuntime rt;
  Permissions p = all_permissions();
  PermissionCell cell(p);
  auto task = rt.spawn(until_revoked(cell.subscribe(), [](const Permissions& q) { return q.tunnel; }));
  rt.run_until_idle();
  p.files = false;
  cell.set(p);
  rt.run_until_idle();
  EXPECT_FALSE(task.is_finished());
  p.tunnel = false;
  cell.set(p);
  rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
}

// Text focus events are thinned out. The first goes at once, the second comes 10 ms later and is
// kept back, and a tick sends it when enough time has passed. Only the newest is kept, so the
// viewer ends up with the current focus.
TEST(SessionHost, TextFocusClipboardAndVoice) {
  LoopFixture f;
  f.start();
  kova::v1::TextFocus focus;
  focus.set_seq(1);
  (void)f.events_tx->send(host_event::TextFocus{focus});
  f.rt.run_until_idle();
  f.rt.advance(10ms);
  focus.set_seq(2);
  (void)f.events_tx->send(host_event::TextFocus{focus});
  f.rt.run_until_idle();
  auto out = f.sent();
  std::erase_if(out, [](const auto& m) { return m.msg_case() != Case::kTextFocus; });
  ASSERT_EQ(out.size(), 1u);
  f.rt.advance(25ms);  // 35 ms after the first: the tick flushes the newest
  out = f.sent();
  std::erase_if(out, [](const auto& m) { return m.msg_case() != Case::kTextFocus; });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text_focus().seq(), 2u);

  f.s->media.permissions.files = false;
  (void)f.events_tx->send(host_event::Clipboard{{"text/uri-list"}});
  f.rt.run_until_idle();
  ASSERT_EQ(f.tasks->read_types.size(), 1u);
  // Without the files permission the file list type is removed from the read, but the read itself
  // still happens, here with no types left.
  EXPECT_TRUE(f.tasks->read_types[0].empty());

  // Answer voice without a pending request does nothing; a viewer request
  // while one is pending is ignored.
  (void)f.commands_tx->try_send(CommandAnswerVoice{true});
  f.rt.run_until_idle();
  f.send(msg([](auto& m) { m.mutable_voice()->set_request(true); }));
  f.send(msg([](auto& m) { m.mutable_voice()->set_request(true); }));
  // The first request leaves the call in state 2, and the second request does not move it. After
  // the host's refusal it is back in state 1.
  EXPECT_EQ(f.s->call.state(), 2);
  (void)f.commands_tx->try_send(CommandHostVoice{true});  // during a call: nothing
  (void)f.commands_tx->try_send(CommandAnswerVoice{false});
  f.rt.run_until_idle();
  // One voice message in all, the refusal. Neither the repeated request, nor the host's own
  // attempt to start a call, nor the early answer produced anything.
  EXPECT_EQ(f.sent_cases(), std::vector<Case>{Case::kVoice});
  EXPECT_EQ(f.s->call.state(), 1);
}

// The feature also gates chat that comes from the host: a viewer without it is sent nothing.
TEST(SessionHost, HostChatNeedsFeature) {
  LoopFixture f;
  f.s->media.features.erase(kFeatureChat);
  f.start();
  (void)f.commands_tx->try_send(CommandChat{"hello"});
  f.rt.run_until_idle();
  EXPECT_TRUE(f.sent().empty());
}

// ---- datagrams, acknowledgements, tick ---------------------------------------

TEST(SessionLoop, BusyLinkHoldsOneDatagramAndLosesNone) {
  LoopFixture f;
  // The last byte numbers the datagrams so their order can be checked, while bytes 2 and 3 are
  // left at zero for the sequence that the data plane writes.
  for (std::uint8_t i = 0; i < 5; ++i) f.flow->queued.push_back({1, 0, 0, 0, i});
  f.link->send_error = DatagramSendError::Busy;
  f.start();
  f.rt.run_until_idle();
  EXPECT_TRUE(f.link->sent.empty());
  ASSERT_TRUE(f.s->data->held_datagram.has_value());
  EXPECT_EQ(f.flow->queued.size(), 4u);  // one taken and held, the rest left with the controller
  f.link->send_error.reset();
  // One tick is enough: it sends the held datagram first and then the four that stayed with the
  // flow.
  f.rt.advance(5ms);
  ASSERT_EQ(f.link->sent.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(f.link->sent[i][4], i);
    EXPECT_EQ(f.link->sent[i][3], i);  // stamped in order, once
  }
}

// A full link parks the loop on one wait for room: while the flow has
// datagrams due, only the 5 ms tick wakes it (polling at the pacing
// resolution would be 4,000 wake-ups a second).
TEST(SessionLoop, FullLinkWaitsForRoomInsteadOfPolling) {
  LoopFixture f;
  for (std::uint8_t i = 0; i < 50; ++i) f.flow->queued.push_back({1, 0, 0, 0, i});
  f.link->send_error = DatagramSendError::Busy;
  f.start();
  f.rt.run_until_idle();
  const std::uint64_t before = f.s->stats.loop_rounds();
  f.rt.advance(1s);
  // One second holds 200 ticks of 5 ms; the other five rounds are slack. A loop that woke at the
  // pacing resolution would go far beyond this.
  EXPECT_LE(f.s->stats.loop_rounds() - before, 205u);
  // The same wait is kept across all those ticks. A new one for every round would show up here as
  // about 200.
  EXPECT_EQ(f.link->room_waits, 1u);
  EXPECT_TRUE(f.link->sent.empty());
  // The clock is not moved after this, so it is the finished wait for room, and not a tick, that
  // sends all fifty datagrams.
  f.link->make_room();
  f.rt.run_until_idle();
  ASSERT_EQ(f.link->sent.size(), 50u);
  EXPECT_EQ(f.link->sent[49][4], 49);
}

TEST(SessionLoop, PacingTimerSendsWhenDue) {
  LoopFixture f;
  f.start();
  f.rt.run_until_idle();
  // The loop has already gone to sleep on its earlier deadline and does not see this change by
  // itself. An inbox item for an unknown request wakes it, so that it asks the flow again when it
  // should send.
  f.flow->due = f.rt.clock().now() + 2ms;
  f.flow->queued.push_back({1, 0, 0, 0});
  (void)f.s->sources.inbox_tx.try_send(inbox::DisplayModeResult{99});  // wakes the loop to see the deadline
  f.rt.run_until_idle();
  EXPECT_TRUE(f.link->sent.empty());
  f.rt.advance(2ms);  // before the next 5 ms tick
  EXPECT_EQ(f.link->sent.size(), 1u);
}

// Answers each input batch by filling the session's acknowledgement with fixed numbers, which the
// test then finds in the datagram. It also remembers the time of the last input, from which the
// session works out when to release held keys.
struct AckInput final : InputPath {
  void handle_input_batch(std::span<const std::uint8_t>, InputAckState& ack, kova_rt::Instant now) override {
    ack.pending = true;
    ack.epoch = 3;
    ack.first = 10;
    ack.second = 11;
    ack.arrival = now;
    last = now;
  }
  void set_allowed(bool a) override { allowed = a; }
  std::optional<kova_rt::Instant> last_input() const override { return last; }
  // Hands out one release event per time that held is set and clears the flag, so a second call on
  // a later tick would add no further batch.
  std::vector<kova_session::EncodedInputEvent> take_held_releases() override {
    if (!held) return {};
    held = false;
    return {kova_session::input::encode_event(kova::v1::InputEvent{})};
  }
  std::uint32_t lease() const override { return 9; }
  std::optional<kova_rt::Instant> last;
  bool allowed = true;
  bool held = false;
};

// Two rules of the tick. Input acknowledgements go out at most once every 5 ms, and input still
// held 3 s after the last batch is released on the host.
TEST(SessionLoop, AcknowledgementsCoalescedAndHeldInputReleased) {
  LoopFixture f;
  auto input = std::make_shared<AckInput>();
  auto host = std::make_shared<kova_test::FakeDesktop>();
  f.s->ports.input = input;
  f.s->media.desktop = kova_test::session_desktop(host);
  f.start();
  f.rt.run_until_idle();
  f.link->push_datagram({1, 0, 0, 0, 0});
  f.rt.run_until_idle();
  f.link->push_datagram({1, 0, 0, 0});
  f.rt.run_until_idle();
  // The first batch is acknowledged at once. The second arrives without the clock moving, so its
  // acknowledgement stays pending until the tick.
  ASSERT_EQ(f.flow->direct.size(), 1u);
  const auto& a = f.flow->direct[0];
  EXPECT_EQ(a.size(), 18u);
  EXPECT_EQ(a[0], 8);
  // Bytes 7, 11 and 15 are the low bytes of the epoch and the two numbers that AckInput filled in,
  // after four bytes of header.
  EXPECT_EQ(a[7], 3);
  EXPECT_EQ(a[11], 10);
  EXPECT_EQ(a[15], 11);
  // Five bytes and four bytes: the header counts too.
  EXPECT_EQ(f.s->data->received_bytes, 9u);
  f.rt.advance(5ms);
  EXPECT_EQ(f.flow->direct.size(), 2u);  // the second, once 5 ms have passed

  input->held = true;
  // Together with the 5 ms above this makes 2,905 ms since the last input, just short of the
  // limit. The next 200 ms pass it.
  f.rt.advance(2900ms);
  EXPECT_TRUE(host->input_batches.empty());
  f.rt.advance(200ms);  // 3 s after the last input, control still on
  ASSERT_EQ(host->input_batches.size(), 1u);
  // The release is sent under the lease that the input path reports, 9, and not under epoch 3 from
  // the acknowledgement.
  EXPECT_EQ(host->input_batches[0].epoch, 9u);
  EXPECT_TRUE(host->input_batches[0].waited);
}

// The media transport's flow, driven by the data plane: what it has to send
// reaches the link with the session's sequence (the pass-through flow keeps
// none), and the input acknowledgement goes straight out.
TEST(SessionLoop, MediaFlowSendsThroughTheDataPlane) {
  LoopFixture f;
  auto flow = std::make_shared<kova_flow::PassFlow>(1'200);
  // A flow without a counter of its own leaves the numbering to the data plane, which is why the
  // audio and the acknowledgement below can share one sequence.
  EXPECT_EQ(flow->sequence_counter(), nullptr);
  f.s->media.flow = flow;
  auto input = std::make_shared<AckInput>();
  f.s->ports.input = input;
  f.start();
  f.rt.run_until_idle();
  kova_flow::AudioFrame frame;
  frame.payload = std::make_shared<const std::vector<std::uint8_t>>(40, 7);
  frame.frame_ms = 10;
  // Called from outside the loop, so the frame sits in the flow until something wakes the loop to
  // fetch it.
  flow->send_audio_frame(frame, f.rt.clock().now());
  (void)f.s->sources.inbox_tx.try_send(inbox::DisplayModeResult{99});  // wakes the loop
  f.rt.run_until_idle();
  f.link->push_datagram({1, 0, 0, 0});
  f.rt.run_until_idle();
  ASSERT_EQ(f.link->sent.size(), 2u);
  EXPECT_EQ(f.link->sent[0][3], 0);  // the audio, first of the session's sequence
  EXPECT_EQ(f.link->sent[1][0], 8);  // the acknowledgement
  EXPECT_EQ(f.link->sent[1][3], 1);
}

// One report goes out when the loop starts and the next a full second later. The first count
// therefore finds one report after 999 ms, and because it empties the queue, the second finds only
// the one sent after 1,000 ms.
TEST(SessionLoop, HostStatsOncePerSecond) {
  LoopFixture f;
  f.start();
  f.rt.advance(999ms);
  auto count = [&] {
    auto c = f.sent_cases(true);
    return std::count(c.begin(), c.end(), Case::kStats);
  };
  EXPECT_EQ(count(), 1);
  f.rt.advance(2ms);
  EXPECT_EQ(count(), 1);
  // Just over a second holds about 200 ticks of 5 ms, so the flow must have been driven by well
  // over 150.
  EXPECT_GT(f.flow->ticks, 150u);
}

// The statistics tell the viewer what limits the rate (from the flow's
// snapshot) and, once the sampler has figures, how busy the Mac is.
TEST(SessionLoop, HostStatsCarryTheRateReasonAndTheResources) {
  LoopFixture f;
  kova_flow::RateSnapshot snap;
  snap.reason = kova_flow::RateReason::Policer;
  snap.policer_rate = 410'000;
  snap.policer_remaining = 1500ms;
  snap.pushback = 0.75;
  snap.random_loss = 0.02;
  snap.competitive = true;
  f.flow->snapshot_value = snap;
  // Captured by reference: the test fills it in later, and the next report picks it up without the
  // port being replaced.
  std::optional<kova::v1::HostResources> figures;
  int asked = 0;
  f.s->ports.resources = [&] {
    ++asked;
    return figures;
  };
  f.start();
  auto stats = [&] {
    std::vector<kova::v1::HostStats> v;
    for (auto& m : f.sent(true))
      if (m.has_stats()) v.push_back(m.stats());
    return v;
  };
  f.rt.advance(1001ms);
  auto first = stats();  // the loop's first report, then a second later
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(first.back().has_resources());  // no figure yet
  const auto& rate = first.back().rate();
  // The report converts units: 410,000 bits a second become 410 kbit, 1,500 ms become 1.5 s, a
  // pushback of 0.75 becomes 75 percent and a loss of 0.02 becomes 2 percent.
  EXPECT_EQ(rate.limiter(), "policer");
  EXPECT_EQ(rate.loss_limit_kbps(), 410u);
  EXPECT_FLOAT_EQ(rate.loss_limit_hold_s(), 1.5F);
  EXPECT_TRUE(rate.competitive());
  EXPECT_EQ(rate.pushback_pct(), 75u);
  EXPECT_FLOAT_EQ(rate.random_loss_pct(), 2.0F);
  EXPECT_FALSE(rate.mode().empty());
  EXPECT_FALSE(rate.fps_limiter().empty());

  figures.emplace();
  figures->set_cpu_total_pct(12.5F);
  figures->set_memory_total_bytes(8u << 30);
  f.rt.advance(1001ms);
  auto second = stats();
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(second[0].has_resources());
  EXPECT_EQ(second[0].resources().cpu_total_pct(), 12.5F);
  EXPECT_EQ(second[0].resources().memory_total_bytes(), 8u << 30);
  // The resource figures are asked for once per report, not on every tick.
  EXPECT_EQ(asked, static_cast<int>(first.size() + second.size()));
}

// The asked rate is in kbit and the result in bits. Nothing asked gives 8,000,000. Otherwise
// 160,000 is taken off, so 10,000 kbit give 9,840,000, while 200 kbit would leave 40,000 and are
// lifted to the floor of 100,000. When the flow has a target, that target is the result.
TEST(SessionTick, ChromaTarget) {
  EXPECT_EQ(chroma_target_bps(0, std::nullopt), 8'000'000u);
  EXPECT_EQ(chroma_target_bps(200, std::nullopt), 100'000u);
  EXPECT_EQ(chroma_target_bps(10'000, std::nullopt), 9'840'000u);
  EXPECT_EQ(chroma_target_bps(10'000, FlowTarget{5'000'000u, 60}), 5'000'000u);
  EXPECT_EQ(chroma_target_bps(0, FlowTarget{3'000'000u, 60}), 3'000'000u);
  // Both results fit 0.02 per unit and frame, with zero units counted as one and the frame rate
  // capped at 60: 1 × 0.02 × 30 is 0.6, and 100 × 0.02 × 60 is 120.
  EXPECT_DOUBLE_EQ(chroma_need_bps(0, 30), 0.6);
  EXPECT_DOUBLE_EQ(chroma_need_bps(100, 480), 60 * 2.0);
}

TEST(SessionInbox, StreamEndedFinalOrRestarted) {
  // Sorts the ends of a display stream. Transient errors restart the display; a refused
  // permission, whether it comes as its own kind or as a message starting with "host.permission",
  // is final and is told to the viewer. If the display is no longer wanted, neither happens.
  struct Row {
    std::optional<HostError> error;
    bool wanted;
    bool restarted;
    bool notice;
  };
  const std::vector<Row> rows = {
      {HostError(HostError::Kind::Busy), true, true, false},
      {HostError(HostError::Kind::Message, "encoder reset"), true, true, false},
      {HostError(HostError::Kind::Message, "host.permission revoked"), true, false, true},
      {HostError(HostError::Kind::PermissionDenied), true, false, true},
      // An end without an error is restarted like a transient failure.
      {std::nullopt, true, true, false},
      {HostError(HostError::Kind::TimedOut), false, false, false},
  };
  for (const auto& row : rows) {
    LoopFixture f;
    // The display has to be in the layout as well as wanted, since a restart needs a display to go
    // back to.
    f.display_service->layout.displays.push_back(HostDisplay{7, true, {}});
    if (row.wanted) f.s->media.wanted_displays = {7};
    f.start();
    (void)f.s->sources.inbox_tx.try_send(inbox::DisplayStreamEnded{7, row.error, std::nullopt});
    f.rt.run_until_idle();
    const auto& calls = f.displays->calls;
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "restart 7") != calls.end(), row.restarted);
    bool noticed = false;
    for (const auto& m : f.sent()) {
      if (m.msg_case() == Case::kNotice) noticed = m.notice().text().code().starts_with("host.capture_failed: ");
    }
    EXPECT_EQ(noticed, row.notice);
  }
}

// ---- typed streams -------------------------------------------------------------

inbox::StreamOpened viewer_stream(kova::v1::StreamKind kind, bool both_ways,
                                  std::function<void(kova::v1::StreamOpen&)> detail = {}) {
  // Builds the event that a newly opened viewer stream puts in the inbox. The direction is told by
  // the sending side alone: with none set the stream is one-way, and kinds that must answer are
  // refused.
  inbox::StreamOpened e;
  e.header.set_kind(kind);
  if (detail) detail(e.header);
  if (both_ways) e.send = std::make_unique<kova_test::FakeControlSend>();
  return e;
}

// Runs each stream kind through the gates and looks at which task it started, if any. A refused
// stream leaves the list of started tasks empty.
TEST(SessionStreams, EachKindLetThroughOnlyWithItsPermission) {
  using K = kova::v1::StreamKind;
  // A blob answers the host's clipboard request 9, for 5 bytes.
  auto blob = [](kova::v1::StreamOpen& h) {
    // Request and size must both match the pending format set up in the loop below; the two rows
    // made with blob_of change one of them each.
    h.mutable_blob()->set_request_id(9);
    h.mutable_blob()->set_size(5);
  };
  auto blob_of = [](std::uint64_t request, std::uint64_t size) {
    return [=](kova::v1::StreamOpen& h) {
      h.mutable_blob()->set_request_id(request);
      h.mutable_blob()->set_size(size);
    };
  };
  auto tunnel = [](kova::v1::StreamOpen& h) { h.mutable_tunnel()->set_port(22); };
  auto terminal = [](kova::v1::StreamOpen& h) { h.mutable_terminal()->set_terminal(1); };
  auto file_data = [](kova::v1::StreamOpen& h) { h.mutable_file_data()->set_transfer(1); };
  struct Row {
    const char* name;
    K kind;
    bool both_ways;
    std::function<void(kova::v1::StreamOpen&)> detail;
    // An empty function means nothing is taken away. The test therefore checks it before calling,
    // as calling an empty std::function throws.
    std::function<void(Session&)> take;  // permission or feature taken before the stream
    std::optional<std::string> task;
  };
  const std::vector<Row> rows = {
      {"blob", K::STREAM_KIND_BLOB, false, blob, {}, "blob-in"},
      {"blob without clipboard", K::STREAM_KIND_BLOB, false, blob,
       [](Session& s) { s.media.permissions.clipboard = false; }, std::nullopt},
      {"blob without header", K::STREAM_KIND_BLOB, false, {}, {}, std::nullopt},
      {"blob for no request", K::STREAM_KIND_BLOB, false, blob_of(8, 5), {}, std::nullopt},
      {"blob of another size", K::STREAM_KIND_BLOB, false, blob_of(9, 6), {}, std::nullopt},
      {"tunnel", K::STREAM_KIND_TUNNEL, true, tunnel, {}, "tunnel"},
      {"tunnel without permission", K::STREAM_KIND_TUNNEL, true, tunnel,
       [](Session& s) { s.media.permissions.tunnel = false; }, std::nullopt},
      {"tunnel without the feature", K::STREAM_KIND_TUNNEL, true, tunnel,
       [](Session& s) { s.media.features.erase(kFeatureTunnel); }, std::nullopt},
      {"one-way tunnel", K::STREAM_KIND_TUNNEL, false, tunnel, {}, std::nullopt},
      {"file data", K::STREAM_KIND_FILE_DATA, false, file_data, {}, "files"},
      {"file data without header", K::STREAM_KIND_FILE_DATA, false, {}, {}, std::nullopt},
      {"files", K::STREAM_KIND_FILES, true, {}, {}, "files"},
      {"one-way files", K::STREAM_KIND_FILES, false, {}, {}, std::nullopt},
      {"files without the feature", K::STREAM_KIND_FILES, true, {},
       [](Session& s) { s.media.features.erase(kFeatureFiles); }, std::nullopt},
      // The files task answers every request of such a viewer with "permission".
      {"files without permission", K::STREAM_KIND_FILES, true, {},
       [](Session& s) { s.media.permissions.files = false; }, "files"},
      {"file data without permission", K::STREAM_KIND_FILE_DATA, false, file_data,
       [](Session& s) { s.media.permissions.files = false; }, std::nullopt},
      // The session keeps no terminal of that id.
      {"terminal not kept", K::STREAM_KIND_TERMINAL, true, terminal, {}, std::nullopt},
      {"screen update", K::STREAM_KIND_SCREEN_UPDATE, false, {}, {}, std::nullopt},
      {"unspecified", K::STREAM_KIND_UNSPECIFIED, true, {}, {}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LoopFixture f;
    // Gives every row a pending clipboard request 9 of 5 bytes. In the row without the clipboard
    // permission the request is still there, so the refusal can only come from the permission.
    ClipboardOffers::ViewerOffer offer;
    offer.id = 1;
    offer.pending.push_back({"text/plain", 9, 5, {}});
    f.s->clipboard.set_viewer_offer(std::move(offer), f.rt.clock().now());
    if (r.take) r.take(*f.s);
    f.start();
    (void)f.s->sources.inbox_tx.try_send(viewer_stream(r.kind, r.both_ways, r.detail));
    f.rt.run_until_idle();
    EXPECT_EQ(f.tasks->started, r.task ? std::vector<std::string>{*r.task} : std::vector<std::string>{});
  }
}

// A revoked permission ends the tunnel and the file data streams; the files
// request stream stays, its task refusing each request from then on.
TEST(SessionStreams, RevokedTunnelAndFileDataEndThroughThePermissionCell) {
  LoopFixture f;
  // The open channel keeps all three streams running, so a fall in the running count means that
  // the session ended a task and not that it finished by itself.
  auto [htx, hrx] = kova_rt::mpsc::unbounded_channel<int>();
  f.tasks->hold_tx.emplace(std::move(htx));
  f.tasks->hold_rx = std::make_shared<kova_rt::mpsc::Receiver<int>>(std::move(hrx));
  f.start();
  using K = kova::v1::StreamKind;
  (void)f.s->sources.inbox_tx.try_send(viewer_stream(K::STREAM_KIND_TUNNEL, true, [](auto& h) { h.mutable_tunnel(); }));
  (void)f.s->sources.inbox_tx.try_send(
      viewer_stream(K::STREAM_KIND_FILE_DATA, false, [](auto& h) { h.mutable_file_data()->set_transfer(1); }));
  (void)f.s->sources.inbox_tx.try_send(viewer_stream(K::STREAM_KIND_FILES, true));
  f.rt.run_until_idle();
  EXPECT_EQ(f.tasks->running, 3);

  Permissions p = f.s->permissions();
  p.tunnel = false;
  (void)f.commands_tx->try_send(CommandSetPermissions{p});
  f.rt.run_until_idle();
  EXPECT_EQ(f.tasks->running, 2);  // the file streams go on

  // Works on the same copy as before, so the tunnel stays revoked while files are taken as well.
  // Of the two remaining tasks only the file data stream ends.
  p.files = false;
  (void)f.commands_tx->try_send(CommandSetPermissions{p});
  f.rt.run_until_idle();
  EXPECT_EQ(f.tasks->running, 1);
}

// A pending offer whose blobs stop coming ends after 30 s without a byte:
// its blob stream ends, its formats are gone, later data for it is dropped,
// and a second stream for a request that one stream already reads is refused.
TEST(SessionStreams, StalledViewerOfferEndsWithItsBlobStreams) {
  // The offer has two formats. One arrives in full and the other one's stream is claimed but
  // brings no bytes, so the offer as a whole is still waiting when the time runs out.
  LoopFixture f;
  auto [htx, hrx] = kova_rt::mpsc::unbounded_channel<int>();
  f.tasks->hold_tx.emplace(std::move(htx));
  f.tasks->hold_rx = std::make_shared<kova_rt::mpsc::Receiver<int>>(std::move(hrx));
  f.start();
  f.send(msg([](auto& m) {
    auto* o = m.mutable_clip_offer();
    o->set_id(3);
    for (const char* mime : {"text/html", "image/png"}) {
      kova::v1::ClipFormat cf;
      cf.set_mime(mime);
      cf.set_size(20'000);
      o->mutable_formats()->push_back(cf);
    }
  }));
  auto out = f.sent();
  ASSERT_EQ(out.size(), 2u);
  // Requests go out in the order of the formats in the offer, so the first belongs to the HTML and
  // the second to the image.
  const std::uint64_t html = out[0].clip_request().id();
  const std::uint64_t png = out[1].clip_request().id();
  auto blob = [](std::uint64_t request) {
    return viewer_stream(kova::v1::StreamKind::STREAM_KIND_BLOB, false, [request](kova::v1::StreamOpen& h) {
      h.mutable_blob()->set_request_id(request);
      h.mutable_blob()->set_size(20'000);
    });
  };
  (void)f.s->sources.inbox_tx.try_send(blob(png));
  (void)f.s->sources.inbox_tx.try_send(blob(png));  // the request is taken
  f.rt.run_until_idle();
  EXPECT_EQ(f.tasks->started, std::vector<std::string>{"blob-in"});
  EXPECT_EQ(f.tasks->running, 1);
  (void)f.s->sources.inbox_tx.try_send(inbox::ViewerClipData{html, std::vector<std::uint8_t>(20'000, 'h')});
  f.rt.run_until_idle();

  f.rt.advance(29s);
  f.rt.run_until_idle();
  EXPECT_EQ(f.tasks->running, 1);
  f.rt.advance(1s);
  f.rt.run_until_idle();
  EXPECT_EQ(f.tasks->running, 0);
  (void)f.s->sources.inbox_tx.try_send(inbox::ViewerClipData{png, std::vector<std::uint8_t>(20'000, 'p')});
  f.rt.run_until_idle();
  // The HTML that did arrive is not written either: the clipboard write waits for all requested
  // formats, and the offer ended before it had them.
  EXPECT_EQ(std::count(f.tasks->started.begin(), f.tasks->started.end(), "clip-write"), 0);
}

// ---- system audio ----------------------------------------------------------------

struct AudioFixture : LoopFixture {
  // Adds a fake desktop, from which the session takes system audio. Audio is switched on through
  // the viewer's settings, so the request passes the normal dispatch and permission checks.
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  AudioFixture() {
    s->media.desktop = kova_test::session_desktop(host);
  }
  void audio_on() {
    send(msg([](auto& m) { m.mutable_settings()->set_audio(true); }));
  }
  // Makes interleaved samples, one per channel in each frame, and publishes them as captured
  // audio. At 48,000 samples a second, 480 frames are 10 ms and so make one datagram. The loop is
  // then run so the encoded result is there on return.
  void publish(std::size_t frames, std::uint16_t channels) {
    auto samples = std::make_shared<std::vector<float>>(frames * channels);
    for (std::size_t i = 0; i < samples->size(); ++i) (*samples)[i] = static_cast<float>(std::sin(0.05 * i)) * 0.5f;
    host->publish_audio(samples, channels, 0);
    rt.run_until_idle();
  }
};

// Follows the sender from the viewer's setting to the end of the capture. The viewer gets one
// announcement with the first audio, then the datagrams, and at the end a stop and a notice, in
// that order.
TEST(SessionAudio, SenderAnnouncesEncodesAndStopsWithTheCapture) {
  AudioFixture f;
  f.host->audio_capture = true;
  f.start();
  f.audio_on();
  ASSERT_TRUE(f.s->media.audio.sender.has_value());
  EXPECT_EQ(f.host->audio_calls, std::vector<bool>{true});
  EXPECT_TRUE(f.sent().empty());  // announced with its first audio, not before

  f.publish(960, 2);  // 20 ms of stereo: two 10 ms frames
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  const auto& start = out[0].audio_start();
  EXPECT_EQ(start.stream(), 0u);
  EXPECT_EQ(start.sample_rate(), 48'000u);
  EXPECT_EQ(start.channels(), 2u);
  EXPECT_EQ(start.frame_ms(), 10u);
  EXPECT_EQ(start.epoch(), 1u);
  EXPECT_EQ(start.pre_skip_samples(), 120u);
  EXPECT_TRUE(f.s->media.audio.sender->started->load());
  ASSERT_EQ(f.link->sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(f.link->sent[i][0], 3);  // audio datagrams, stamped in order
    EXPECT_EQ(f.link->sent[i][3], i);
  }
  f.publish(480, 1);  // mono is taken too, without a second announcement
  // Two datagrams from the 960 stereo frames plus one from these 480 mono frames.
  EXPECT_EQ(f.link->sent.size(), 3u);
  EXPECT_TRUE(f.sent().empty());

  // The capture ends: the sender goes, the viewer hears the stream end and
  // is told, and the capture is released.
  f.host->audio_feed.reset();
  f.rt.run_until_idle();
  EXPECT_FALSE(f.s->media.audio.sender.has_value());
  out = f.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].audio_stop().stream(), 0u);
  EXPECT_EQ(out[1].notice().text().code(), "host.audio_stopped");
  // The capture is asked for once and released once, also when it ended from the host's side.
  EXPECT_EQ(f.host->audio_calls, (std::vector<bool>{true, false}));
}

// The fake has no capture by default. The attempt still counts as a request, so it has to be
// followed by a release, and the viewer gets a notice instead of an audio start.
TEST(SessionAudio, HostWithoutCaptureTellsTheViewerAndReleasesIt) {
  AudioFixture f;
  f.start();
  f.audio_on();
  EXPECT_FALSE(f.s->media.audio.sender.has_value());
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].notice().text().code(), "host.audio_unavailable");
  EXPECT_EQ(f.host->audio_calls, (std::vector<bool>{true, false}));
}

// Taking the permission stops audio like an ended capture does, but the viewer hears of the
// changed permissions and then the stop, without the notice about a stopped capture.
TEST(SessionAudio, PermissionTakenStopsTheRunningSender) {
  AudioFixture f;
  f.host->audio_capture = true;
  f.start();
  f.audio_on();
  f.publish(480, 2);
  (void)f.sent();
  Permissions p = f.s->permissions();
  p.audio = false;
  (void)f.commands_tx->try_send(CommandSetPermissions{p});
  f.rt.run_until_idle();
  EXPECT_FALSE(f.s->media.audio.sender.has_value());
  EXPECT_EQ(f.sent_cases(), (std::vector<Case>{Case::kPermissions, Case::kAudioStop}));
  EXPECT_EQ(f.host->audio_calls, (std::vector<bool>{true, false}));
  const std::size_t sent = f.link->sent.size();
  f.publish(480, 2);  // the aborted sender sends nothing more
  EXPECT_EQ(f.link->sent.size(), sent);
}

// ---- viewer statistics -------------------------------------------------------------

TEST(SessionLoop, ViewerStatsFoldedWithTheHostStats) {
  // A viewer report is kept until the next round of host statistics folds it in. That is why the
  // count is still 0 right after the message and 1 a second later.
  LoopFixture f;
  f.start();
  f.rt.advance(1ms);  // the first host statistics went out with no report
  f.send(msg([](auto& m) {
    m.mutable_stats()->set_capture_to_present_ms_p95(48);
    m.mutable_stats()->set_presented_fps(55);
  }));
  EXPECT_EQ(f.s->stats.viewer_figures().reports, 0u);
  f.rt.advance(1000ms);
  EXPECT_EQ(f.s->stats.viewer_figures().reports, 1u);
  EXPECT_EQ(f.s->stats.viewer_figures().capture_to_present_ms_p95, 48);
  // Folded once: the next round without a report keeps the one sample.
  f.rt.advance(1000ms);
  EXPECT_EQ(f.s->stats.viewer_figures().reports, 1u);
}

// Output that comes before a viewer attaches is kept and handed over as the replay; output after
// that goes through the live channel. The two must not overlap, so the later byte appears only in
// the live one.
TEST(SessionStreams, TerminalStreamGetsTheReplayThenLiveOutput) {
  LoopFixture f;
  auto registry = std::make_shared<KeptRegistry>(kova_trust::system_random_source());
  auto keys = registry->attach(Bytes(16, 7), std::make_shared<const Bytes>(Bytes(32, 1)), f.rt.clock().now());
  ASSERT_TRUE(keys);
  // Must be set before the loop starts. The registry keeps the terminals, and the keys name this
  // session's entry in it.
  f.s->terminals.emplace(registry, *keys, f.s->media.outbound, f.rt.executor(), f.s->feature_tasks);
  auto [htx, hrx] = kova_rt::mpsc::unbounded_channel<int>();
  f.tasks->hold_tx.emplace(std::move(htx));
  f.tasks->hold_rx = std::make_shared<kova_rt::mpsc::Receiver<int>>(std::move(hrx));
  f.start();
  // The near end is given to the session as an opened terminal, and the test keeps the far end to
  // play the shell.
  auto [near, far] = testing::make_fake_terminal(4);
  (void)f.s->sources.inbox_tx.try_send(OpenedKeptTerminal{4, std::move(near)});
  f.rt.run_until_idle();
  ASSERT_TRUE(far.output->try_send(Bytes{'h', 'i'}));
  f.rt.run_until_idle();

  using K = kova::v1::StreamKind;
  auto attach = [&](std::uint32_t id) {
    (void)f.s->sources.inbox_tx.try_send(
        viewer_stream(K::STREAM_KIND_TERMINAL, true, [id](auto& h) { h.mutable_terminal()->set_terminal(id); }));
    f.rt.run_until_idle();
  };
  attach(9);  // not a terminal of this session
  EXPECT_TRUE(f.tasks->started.empty());
  attach(4);
  ASSERT_EQ(f.tasks->terminal_replays, std::vector<Bytes>{Bytes({'h', 'i'})});
  ASSERT_TRUE(far.output->try_send(Bytes{'!'}));
  f.rt.run_until_idle();
  auto live = f.tasks->terminal_output->try_recv();
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, Bytes{'!'});
  EXPECT_EQ(f.tasks->running, 1);

  Permissions p = f.s->permissions();
  p.terminal = false;
  (void)f.commands_tx->try_send(CommandSetPermissions{p});
  f.rt.run_until_idle();
  // Taking the terminal permission ends the attached stream's task, just as it does for tunnels
  // and file data.
  EXPECT_EQ(f.tasks->running, 0);
}

// An open the session cannot serve is answered, never dropped: without a
// kept entry, and with one but no terminal service for the console user.
TEST(SessionDispatch, TerminalOpenWithoutAServiceIsAnswered) {
  // Both cases must give the viewer the same answer with its own terminal id, so that an open
  // request does not stay unanswered on its side.
  for (const bool with_entry : {false, true}) {
    SCOPED_TRACE(with_entry ? "kept entry, no terminal service" : "no kept entry");
    LoopFixture f;
    auto registry = std::make_shared<KeptRegistry>(kova_trust::system_random_source());
    if (with_entry) {
      auto keys = registry->attach({}, std::make_shared<const Bytes>(Bytes(32, 1)), f.rt.clock().now());
      ASSERT_TRUE(keys);
      f.s->terminals.emplace(registry, *keys, f.s->media.outbound, f.rt.executor(), f.s->feature_tasks);
    }
    f.start();
    f.send(msg([](auto& m) {
      m.mutable_terminal()->set_terminal(3);
      m.mutable_terminal()->mutable_open();
    }));
    f.rt.run_until_idle();
    const auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].has_terminal());
    EXPECT_EQ(out[0].terminal().terminal(), 3u);
    EXPECT_EQ(out[0].terminal().open_failed(), "terminal.unavailable");
  }
}

// An open past the bound of the session's entry is answered with the bound,
// before any terminal service is asked.
TEST(SessionDispatch, TerminalOpenPastTheBoundIsAnsweredWithIt) {
  LoopFixture f;
  auto registry = std::make_shared<KeptRegistry>(kova_trust::system_random_source());
  auto keys = registry->attach({}, std::make_shared<const Bytes>(Bytes(32, 1)), f.rt.clock().now());
  ASSERT_TRUE(keys);
  // Uses up every opening the entry allows before the session asks, so the viewer's single open is
  // the one too many.
  for (std::size_t i = 0; i < KeptRegistry::kMaxTerminalsPerEntry; ++i) ASSERT_TRUE(registry->reserve_opening(keys->key));
  f.s->terminals.emplace(registry, *keys, f.s->media.outbound, f.rt.executor(), f.s->feature_tasks);
  f.start();
  f.send(msg([](auto& m) {
    m.mutable_terminal()->set_terminal(3);
    m.mutable_terminal()->mutable_open();
  }));
  f.rt.run_until_idle();
  const auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].has_terminal());
  EXPECT_EQ(out[0].terminal().terminal(), 3u);
  // No terminal service is set up here either, and yet the answer names the limit and not
  // "unavailable". This shows that the bound is checked first.
  EXPECT_EQ(out[0].terminal().open_failed(), "terminal.session_limit");
}

// A path upgrade that records the generations handed to it.
struct RecordedPathUpgrade final : PathUpgrade {
  // A coroutine, so a generation is recorded when the session actually runs the call. The list
  // therefore shows what reached the path upgrade, in order.
  boost::asio::awaitable<void> candidates(kova::v1::PathCandidates c) override {
    generations.push_back(c.generation());
    co_return;
  }
  boost::asio::awaitable<std::optional<kova::v1::PathCandidates>> local_candidates() override { co_return std::nullopt; }
  std::vector<std::uint32_t> generations;
};

// A viewer that raises the generation with every message restarts ICE only
// at the pacer's rate; the newest generation follows on the tick.
TEST(SessionDispatch, PathCandidatesOfNewGenerationsArePaced) {
  // The clock stands still while 50 generations arrive. The first three use up the burst, each
  // later one replaces the one held, and after one interval only generation 50 is handed over; 4
  // to 49 are skipped.
  LoopFixture f;
  auto upgrade = std::make_shared<RecordedPathUpgrade>();
  f.s->ports.path_upgrade = upgrade;
  f.start();
  for (std::uint32_t g = 1; g <= 50; ++g) {
    f.send(msg([g](auto& m) { m.mutable_candidates()->set_generation(g); }));
  }
  f.rt.run_until_idle();
  EXPECT_EQ(upgrade->generations, (std::vector<std::uint32_t>{1, 2, 3}));
  f.rt.advance(PathCandidatePacer::kInterval);
  EXPECT_EQ(upgrade->generations, (std::vector<std::uint32_t>{1, 2, 3, 50}));
}

// ---- rotation, closed sources -----------------------------------------------------

TEST(SessionLoop, FloodedInboxDoesNotStarveTheControlStream) {
  LoopFixture f;
  // Everything is queued before the loop starts, so both sources are ready in every round. The
  // loop has to take turns between them for the goodbye to be seen early.
  for (int i = 0; i < 2'000; ++i) (void)f.s->sources.inbox_tx.try_send(inbox::DisplayModeResult{99});
  (void)f.control_tx->try_send(ControlItem(msg([](auto& m) { m.mutable_goodbye()->set_retry(true); })));
  f.start();
  f.rt.run_until_idle();
  ASSERT_TRUE(f.ended());
  EXPECT_EQ(f.s->close.reason().text, "viewer.goodbye");
  // Counts what the loop left behind. More than 1,500 of 2,000 means that fewer than 500 items
  // were handled before the goodbye ended the session.
  std::size_t left = 0;
  while (f.s->sources.inbox.try_recv()) ++left;
  // The goodbye was taken long before the inbox ran dry.
  EXPECT_GT(left, 1'500u);
}

// A closed source is ready at every poll, so the loop has to remove it. Losing the host events
// does not end the session, which still obeys the control stream.
TEST(SessionLoop, ClosedHostEventsAreDroppedNotPolledForever) {
  LoopFixture f;
  f.start();
  f.events_tx.reset();
  f.rt.run_until_idle();  // would not return if the closed source kept waking the loop
  EXPECT_FALSE(f.s->sources.host_events.has_value());
  EXPECT_FALSE(f.ended());
  f.send(msg([](auto& m) { m.set_end_session(true); }));
  EXPECT_TRUE(f.ended());
}

// ---- microphone ------------------------------------------------------------------------

struct Voice final : VoicePort {
  // One entry per encode call, so a test can check both the number of chunks and how each was
  // mixed down.
  std::vector<std::vector<float>> encoded;
  bool resampler = false;
  void accept_call() override {}
  void end_call() override {}
  void encode(std::span<const float> mono) override { encoded.emplace_back(mono.begin(), mono.end()); }
  bool resampler_in_use() const override { return resampler; }
};

// A microphone chunk of `stream` with its samples, of the first capture.
MicChunk mic_chunk(std::uint8_t stream, std::uint16_t channels, std::vector<float> samples) {
  // The samples are interleaved by channel and moved into shared storage, as a capture would
  // deliver them.
  return MicChunk{stream, 0, AudioBlock{std::make_shared<const std::vector<float>>(std::move(samples)), channels, 0}};
}

// Microphone audio of a call: chunks of the open stream are mixed to one channel and encoded, and
// the viewer is told of the stream once, before its first chunk counts.
TEST(SessionVoice, MicrophoneChunksAnnouncedOnceAndSentAsMono) {
  LoopFixture f;
  auto voice = std::make_shared<Voice>();
  voice->resampler = true;
  f.s->ports.voice = voice;
  // Puts the call in place directly, without the request and answer between viewer and host.
  // Stream 64 is then the only one whose chunks are taken.
  f.s->call.open_stream(64);
  auto [mtx, mrx] = kova_rt::mpsc::unbounded_channel<MicChunk>();
  f.s->sources.mic.emplace(std::move(mrx));
  f.start();
  (void)mtx.try_send(mic_chunk(63, 1, {1, 1}));           // another stream's: not ours
  (void)mtx.try_send(mic_chunk(64, 2, {1, 3, -1, 0.5f}));  // stereo, averaged
  (void)mtx.try_send(mic_chunk(64, 1, {0.25f}));
  f.rt.run_until_idle();
  ASSERT_EQ(voice->encoded.size(), 2u);
  // Each pair is averaged: 1 and 3 give 2, and -1 and 0.5 give -0.25.
  EXPECT_EQ(voice->encoded[0], (std::vector<float>{2, -0.25f}));
  EXPECT_EQ(voice->encoded[1], std::vector<float>{0.25f});
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  const auto& start = out[0].audio_start();
  EXPECT_EQ(start.stream(), 64u);
  EXPECT_EQ(start.channels(), 1u);
  EXPECT_EQ(start.frame_ms(), 20u);
  EXPECT_EQ(start.pre_skip_samples(), 312u);

  // Without the microphone permission nothing more is encoded.
  Permissions p = f.s->permissions();
  p.microphone = false;
  (void)f.commands_tx->try_send(CommandSetPermissions{p});
  (void)mtx.try_send(mic_chunk(64, 1, {0.5f}));
  f.rt.run_until_idle();
  EXPECT_EQ(voice->encoded.size(), 2u);
}

// Copied files have no format that could be sent inline, so the offer carries only their summary.
// Of the two reads, the one with neither formats nor files produces nothing, which leaves a single
// message.
TEST(SessionInbox, FilesAloneAreOfferedToTheViewer) {
  LoopFixture f;
  f.start();
  kova::v1::ClipFileSummary files;
  files.set_count(2);
  (void)f.s->sources.inbox_tx.try_send(inbox::HostClipboardRead{{}, files});
  (void)f.s->sources.inbox_tx.try_send(inbox::HostClipboardRead{{}, std::nullopt});  // nothing: no offer
  f.rt.run_until_idle();
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].clip_offer().formats().empty());
  EXPECT_EQ(out[0].clip_offer().files().count(), 2u);
}

}  // namespace
}  // namespace kova_session

namespace kova_session {
namespace {

// The flow's events: recovery and reference acknowledgements go to their
// stream as such; a target becomes the session's flow target.
TEST(SessionLoop, FlowEventsReachTheirStreams) {
  // Sets up one stream with id 2 and lets the flow report five events at once. The stream's
  // commands are read from the test's end of its channel.
  LoopFixture f;
  auto [ctx, crx] = kova_rt::mpsc::unbounded_channel<DisplayStreamCommand>();
  DisplayStreamEntry e;
  e.display = 4;
  e.stream = 2;
  e.commands = std::move(ctx);
  f.s->media.streams.entries.push_back(std::move(e));
  f.flow->encoder_events = {kova_flow::KeyFrameNeeded{2}, kova_flow::RecoveryNeeded{2, 17},
                            kova_flow::LtrAcknowledged{2, 12}, kova_flow::LtrAcknowledged{9, 1},
                            kova_flow::TargetUpdate{500'000, 30}};
  f.start();
  f.rt.run_until_idle();
  std::vector<DisplayStreamCommand> got;
  while (auto c = crx.try_recv()) got.push_back(std::move(*c));
  // Key frame, recovery and one acknowledgement, in the order of the events. The acknowledgement
  // for stream 9 finds no such stream and is dropped, and the target is no stream command.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<stream_command::KeyFrame>(got[0]));
  ASSERT_TRUE(std::holds_alternative<stream_command::Recover>(got[1]));
  EXPECT_EQ(std::get<stream_command::Recover>(got[1]).frame, 17u);
  ASSERT_TRUE(std::holds_alternative<stream_command::AckLongTermRef>(got[2]));
  EXPECT_EQ(std::get<stream_command::AckLongTermRef>(got[2]).frame, 12u);
  EXPECT_EQ(f.s->media.flow_target, (FlowTarget{500'000, 30}));
  EXPECT_EQ(std::count(f.displays->calls.begin(), f.displays->calls.end(), "target"), 1);
}

// Unknown datagram kinds that ask for an answer share the once-a-second
// limit with the control stream's.
TEST(SessionLoop, UnknownDatagramKindsAnsweredOncePerSecond) {
  // Kind 200 is answered at the start, 201 comes 500 ms later and is dropped for good, and 202
  // comes after 1,200 ms and is answered again. The limit counts answers, not kinds.
  LoopFixture f;
  f.start();
  f.rt.run_until_idle();
  f.link->push_datagram({200, 0x80, 0, 0});
  f.rt.run_until_idle();
  f.rt.advance(500ms);
  f.link->push_datagram({201, 0x80, 0, 0});
  f.rt.run_until_idle();
  auto first = f.sent();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].unsupported_feature().feature_id(), 200u);
  EXPECT_EQ(first[0].unsupported_feature().reason().code(), "session.unsupported");
  f.rt.advance(700ms);
  f.link->push_datagram({202, 0x80, 0, 0});
  f.rt.run_until_idle();
  auto second = f.sent();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].unsupported_feature().feature_id(), 202u);
}

// Without a flow handed in, the session sends through the pass-through
// flow with its own counter: cursor positions and pongs draw one sequence.
TEST(SessionLoop, PassFlowWhenNoneIsHandedIn) {
  LoopFixture f;
  f.s->media.flow = nullptr;
  f.start();
  f.rt.run_until_idle();
  // The loop put a flow in place of the missing one, so code that uses media.flow after the start
  // finds it set.
  ASSERT_TRUE(f.s->media.flow);
  f.link->push_datagram(kova_flow::build_ping(3, 9));
  f.rt.run_until_idle();
  (void)f.events_tx->send(host_event::CursorPosition{.x = 1, .y = 2});
  f.rt.run_until_idle();
  ASSERT_EQ(f.link->sent.size(), 2u);
  EXPECT_EQ(f.link->sent[0][0], 10);
  EXPECT_EQ(f.link->sent[0][3], 0);
  EXPECT_EQ(f.link->sent[1][0], 2);
  EXPECT_EQ(f.link->sent[1][3], 1);
  // The counter holds the next number to give out: the pong took 0 and the cursor position took 1.
  EXPECT_EQ(f.s->datagram_sequence()->load(), 2u);
}

// ---- the host's own streams and the stream pacer --------------------------------

host_event::CursorShape cursor(std::uint64_t id, std::size_t rgba = 64) {
  // The size of the pixel data can be chosen so that a test can pass the limit for one shape.
  host_event::CursorShape c;
  c.shape.set_id(id);
  c.shape.set_rgba(std::string(rgba, '\x40'));
  return c;
}

// Reads a cursor stream back as the viewer would: split into frames, skip the first one, which is
// the stream header, and decode the rest as shapes. A frame that does not decode is left out, so
// it shows up as a missing id.
std::vector<std::uint64_t> cursor_ids(const kova_test::FakeUniStream& s) {
  StreamFrameReader reader(2 << 20);
  reader.append(s.written);
  std::vector<std::uint64_t> ids;
  bool header = true;
  for (;;) {
    auto f = reader.next_frame();
    // Stops both on a reader error and when no complete frame is left, so a stream that was cut
    // off still gives the shapes before the cut.
    if (!f || !*f) break;
    if (std::exchange(header, false)) continue;
    auto shape = kova::v1::CursorShape::decode(
        std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()), kova_wire::Profile::Strict);
    if (shape) ids.push_back(shape->id());
  }
  return ids;
}

// The real stream tasks on the fixture's link.
void use_real_tasks(LoopFixture& f) {
  // Replaces the recorder, so cursor shapes are really written to the fake link's streams. It has
  // to be called before the loop starts the cursor task.
  f.s->ports.tasks = std::make_shared<SessionTasksImpl>(SessionTasksImpl::Parts{f.link, {}, nullptr});
}

// The writer is stalled while 40 shapes arrive. The session must not wait for it: it keeps a
// bounded number and drops the newest ones once that is full, so shapes 1 to 32 arrive in order
// and 33 to 40 are lost.
TEST(SessionCursorStream, ViewerThatDoesNotReadGetsTheFirst32InOrder) {
  LoopFixture f;
  use_real_tasks(f);
  f.link->stall_writes();
  f.start();
  for (std::uint64_t id = 1; id <= 40; ++id) {
    (void)f.events_tx->send(cursor(id));
    f.rt.run_until_idle();
  }
  f.link->release_writes();
  f.rt.run_until_idle();
  ASSERT_EQ(f.link->host_streams.size(), 1u);
  std::vector<std::uint64_t> expected(32);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(cursor_ids(*f.link->host_streams[0]), expected);
}

// The pixels alone fill the limit, so with its other fields the second shape is above it. The
// stream is dropped at that point, with shape 1 already on it, and shape 3 opens a new stream.
TEST(SessionCursorStream, ShapeAboveAMegabyteEndsTheStreamAndTheNextStartsAnother) {
  LoopFixture f;
  use_real_tasks(f);
  f.start();
  (void)f.events_tx->send(cursor(1));
  f.rt.run_until_idle();
  (void)f.events_tx->send(cursor(2, kMaxCursorShape));
  f.rt.run_until_idle();
  ASSERT_EQ(f.link->host_streams.size(), 1u);
  EXPECT_TRUE(f.link->host_streams[0]->dropped);
  (void)f.events_tx->send(cursor(3));
  f.rt.run_until_idle();
  ASSERT_EQ(f.link->host_streams.size(), 2u);
  EXPECT_EQ(cursor_ids(*f.link->host_streams[0]), std::vector<std::uint64_t>{1});
  EXPECT_EQ(cursor_ids(*f.link->host_streams[1]), std::vector<std::uint64_t>{3});
}

// A screen-update writer asks for leave to go on and waits on the one-time reply. The session
// answers yes, and the display and the second number of the request reach the displays' companion
// call.
TEST(SessionLoop, ScreenGoAheadStopsTheCompanionThenAnswers) {
  LoopFixture f;
  f.start();
  auto [reply, answer] = kova_rt::oneshot::channel<bool>();
  (void)f.s->sources.inbox_tx.try_send(inbox::ScreenGoAhead{std::move(reply), 4, 7});
  f.rt.run_until_idle();
  auto got = answer.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(f.displays->calls.back(), "companion 4 7");
}

// The tick steps the downloads' pacer from the media's pressure: unlimited
// while nothing measures the path, held back while the media's queue stands
// above the target; a session whose own media has no fresh reading yields
// to another session's in the host's share. The tick also hands the flow the
// bytes the screen-update writers sent.
TEST(SessionLoop, TickStepsTheDownloadsPacerFromTheMediasPressure) {
  using namespace std::chrono_literals;
  // Two members join one share: the session under test and another one, played by the test, whose
  // published reading stands for a second viewer's media.
  LoopFixture f;
  auto share = std::make_shared<BulkShare>();
  f.s->ports.bulk_share = BulkShare::join(share);
  const auto other = BulkShare::join(share);
  f.start();
  const auto& pacer = f.s->media.pacer;
  ASSERT_TRUE(pacer);
  f.s->media.screen_update_bytes->store(12'345);
  f.rt.advance(kTickPeriod);
  EXPECT_EQ(pacer->rate(), TransferPacer::kUnlimited);
  EXPECT_EQ(f.flow->acked, std::vector<std::uint64_t>{12'345});
  // The tick takes the bytes and leaves zero, so the next tick does not report the same bytes to
  // the flow again.
  EXPECT_EQ(f.s->media.screen_update_bytes->load(), 0u);

  // Stamped with the current time, so the reading counts as fresh on the next tick.
  auto reading = [&](kova_rt::Duration queue) {
    kova_flow::PathPressure p;
    p.measured = f.rt.clock().now();
    p.queue_delay = queue;
    return p;
  };
  struct Row {
    const char* name;
    std::optional<kova_rt::Duration> own;    // the session's own reading's queue
    std::optional<kova_rt::Duration> other;  // another session's
    bool limited;
  };
  // All rows run on the same session, one tick each, so an unlimited row after a limited one also
  // shows that the limit is lifted again. A row without a reading for the other session publishes
  // an empty one, which withdraws the earlier.
  const Row rows[] = {
      {"own queue above the target", 40ms, std::nullopt, true},
      {"no reading anywhere", std::nullopt, std::nullopt, false},
      {"only another session's queue", std::nullopt, 40ms, true},
      {"the other's reading went stale", std::nullopt, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    f.flow->pressure = row.own ? std::optional(reading(*row.own)) : std::nullopt;
    other->publish(row.other ? std::optional(reading(*row.other)) : std::nullopt);
    f.rt.advance(kTickPeriod);
    EXPECT_EQ(pacer->rate() != TransferPacer::kUnlimited, row.limited);
  }
}

}  // namespace
}  // namespace kova_session
