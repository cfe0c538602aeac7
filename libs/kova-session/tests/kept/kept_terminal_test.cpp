/*
 * Drives one connection's terminal handling against a shared registry, with fake terminals whose
 * far end the test plays. Output sent from the far end is pumped into the terminal's replay buffer
 * and on to a stream if one is attached, while notices such as exits and errors become events in
 * the connection's outbound queue. The registry outlives single connections, so a test can detach
 * one, connect a second with the same service id and check what carries over. The tasks advance
 * only when the test runtime runs, so a test lets it go idle before it looks at queues or registry
 * state.
 */
#include <gtest/gtest.h>

#include "fakes/fake_worker_link.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/kept/kept_terminal.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_session {
namespace {

using kova::v1::HostMessage;
using kova::v1::TerminalEvent;
using testing::FakeTerminal;
using testing::make_fake_terminal;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One connection's side: its outbound queue, feature tasks and terminals.
struct Connection {
  // The terminals get the sending half of the outbound queue, so each event they report can be
  // read back from out.second. They also refer to the task set, which is why the order of the
  // fields below matters.
  Connection(kova_rt::TestRuntime& rt, std::shared_ptr<KeptRegistry> registry, KeptKeys keys)
      : tasks(rt.executor()), out(kova_rt::mpsc::unbounded_channel<HostMessage>()),
        terminals(std::move(registry), std::move(keys), out.first, rt.executor(), tasks) {}

  // Drains the queue without waiting, so the runtime must have gone idle first. Tests also call it
  // just to discard the opened events before the step they check.
  std::vector<TerminalEvent> events() {
    std::vector<TerminalEvent> got;
    while (auto m = out.second.try_recv()) {
      EXPECT_TRUE(m->has_terminal());
      got.push_back(m->terminal());
    }
    return got;
  }

  // Members are built in declaration order and destroyed in reverse. The terminals use both the
  // task set and the queue in their constructor, so they must stay last.
  kova_rt::TaskSet tasks;
  std::pair<kova_rt::mpsc::Sender<HostMessage>, kova_rt::mpsc::Receiver<HostMessage>> out;
  SessionTerminals terminals;
};

class KeptTerminalTest : public ::testing::Test {
 protected:
  // Each connection's tasks are shut down while the runtime and the registry still exist, since
  // members are destroyed only after this body has run.
  ~KeptTerminalTest() override {
    for (auto& c : connections) rt.block_on(c->tasks.shutdown());
  }

  // An empty service id yields a fresh entry. The id of a detached entry with the same owner takes
  // that entry over, and all connections here share one owner. The returned reference stays valid
  // when later calls grow the vector, because each connection is held by its own pointer.
  Connection& connect(std::span<const std::uint8_t> service_id) {
    auto keys = registry->attach(service_id, owner, rt.clock().now());
    EXPECT_TRUE(keys);
    connections.push_back(std::make_unique<Connection>(rt, registry, *keys));
    return *connections.back();
  }

  // Plays a successful open with the permission still on. Once it returns, the opened event is
  // queued and the terminal is filed, provided its entry still exists.
  FakeTerminal start(Connection& c, std::uint32_t id) {
    auto [near, far] = make_fake_terminal(id);
    c.terminals.start_kept_terminal(id, std::move(near), true);
    rt.run_until_idle();
    return std::move(far);
  }

  // The pump has handled the bytes by the time this returns, so replay and stream can be checked
  // at once.
  void output(FakeTerminal& far, Bytes bytes) {
    ASSERT_TRUE(far.output->try_send(std::move(bytes)));
    rt.run_until_idle();
  }

  kova_rt::TestRuntime rt;
  std::shared_ptr<KeptRegistry> registry = std::make_shared<KeptRegistry>(kova_trust::system_random_source());
  std::shared_ptr<const Bytes> owner = std::make_shared<const Bytes>(Bytes(32, 0xAB));
  std::vector<std::unique_ptr<Connection>> connections;
};

TEST_F(KeptTerminalTest, OpenTaskPostsTheTerminalOrReportsWhyNot) {
  auto service = std::make_shared<testing::FakeWorkerLink>();
  struct Case {
    const char* name;
    std::shared_ptr<WorkerLink> service;
    std::optional<HostError> fail;
    std::optional<std::string> failure;  // none: opened
  };
  const Case cases[] = {
      {"no service", nullptr, std::nullopt, "terminal.unavailable"},
      {"service refuses", service, HostError(HostError::Kind::Busy),
       HostError(HostError::Kind::Busy).display()},
      {"opened", service, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one fake service, so the failure is set anew for each of them. Without that,
    // the Busy of the second case would also refuse the third.
    service->fail = c.fail;
    auto [out_tx, out_rx] = kova_rt::mpsc::unbounded_channel<HostMessage>();
    std::vector<OpenedKeptTerminal> inbox;
    kova::v1::TerminalOpen request;
    request.set_shell("/bin/zsh");
    rt.block_on(open_terminal_task(
        5, request, c.service,
        [&](OpenedKeptTerminal t) {
          inbox.push_back(std::move(t));
          return true;
        },
        out_tx));
    if (c.failure) {
      auto m = out_rx.try_recv();
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->terminal().terminal(), 5u) << c.name;
      EXPECT_EQ(m->terminal().open_failed(), *c.failure) << c.name;
      EXPECT_TRUE(inbox.empty()) << c.name;
    } else {
      // On success the task itself tells the viewer nothing. The opened event is sent later, when
      // the connection starts the terminal.
      EXPECT_FALSE(out_rx.try_recv()) << c.name;
      ASSERT_EQ(inbox.size(), 1u) << c.name;
      EXPECT_EQ(inbox[0].id, 5u);
      EXPECT_EQ(service->opened.back().request.shell(), "/bin/zsh");
    }
  }
}

TEST_F(KeptTerminalTest, ReattachByTheOwnerReplaysTheBufferedOutputInOrder) {
  auto& first = connect({});
  auto far = start(first, 7);
  auto other = start(first, 8);
  auto opened = first.events();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].terminal(), 7u);
  EXPECT_EQ(opened[0].opened().service_id(), std::string(first.terminals.service_id().begin(),
                                                          first.terminals.service_id().end()));
  EXPECT_EQ(opened[0].opened().replay_bytes(), 0u);
  // The kept list names the entry's other terminals, not the one being opened: 8 sees 7 here, and
  // on the reattach below 7 sees 8.
  EXPECT_EQ(opened[1].opened().kept(), std::vector<std::uint32_t>{7});

  // Output before any stream only goes to the replay; the stream gets it as
  // its replay and then only what follows, in pieces of at most 16 KiB.
  output(far, text("hello "));
  auto [stream_tx, stream_rx] = kova_rt::mpsc::channel<TerminalChunk>(8);
  auto attached = registry->attach_output(first.terminals.key(), 7, stream_tx);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->replay, text("hello "));
  Bytes big(40'000, 'x');
  output(far, big);
  std::vector<std::size_t> pieces;
  Bytes live;
  while (auto c = stream_rx.try_recv()) {
    pieces.push_back(c->size());
    live.insert(live.end(), c->begin(), c->end());
  }
  // 40,000 bytes split into two full pieces of 16,384 and a rest of 7,232. The stream's queue of 8
  // takes all three before the test reads any.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{16'384, 16'384, 7'232}));
  EXPECT_EQ(live, big);

  // Persist must be set before the detach, which otherwise ends the terminals and drops the entry.
  first.terminals.set_persist(true);
  first.terminals.detach(rt.clock().now());
  rt.run_until_idle();
  stream_tx = kova_rt::mpsc::channel<TerminalChunk>(1).first;  // the test's own copy goes
  // A queue reports Closed only when no sender is left, so this shows that the detach released the
  // one held for the stream.
  EXPECT_EQ(stream_rx.try_recv().error(), kova_rt::RecvError::Closed);

  // 300,000 bytes more while nobody watches.
  Bytes all = text("hello ");
  all.insert(all.end(), big.begin(), big.end());
  for (int i = 0; i < 3; ++i) {
    Bytes chunk(100'000);
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<std::uint8_t>(i * 100'000 + j * 13);
    all.insert(all.end(), chunk.begin(), chunk.end());
    output(far, std::move(chunk));
  }

  auto& second = connect(first.terminals.service_id());
  EXPECT_EQ(second.terminals.key(), first.terminals.key());
  ASSERT_TRUE(second.terminals.is_kept(7));
  second.terminals.reattach_kept_terminal(7);
  auto reopened = second.events();
  ASSERT_EQ(reopened.size(), 1u);
  // In all 6 + 40,000 + 300,000 = 340,006 bytes were written, more than the buffer holds. The
  // replay is therefore exactly one capacity long and the oldest bytes, "hello " first, are gone.
  EXPECT_EQ(reopened[0].opened().replay_bytes(), ReplayBuffer::kCapacity);
  EXPECT_EQ(reopened[0].opened().kept(), std::vector<std::uint32_t>{8});
  EXPECT_EQ(second.terminals.reattached(), std::set<std::uint32_t>{7});

  auto [tx2, rx2] = kova_rt::mpsc::channel<TerminalChunk>(8);
  auto again = registry->attach_output(second.terminals.key(), 7, tx2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->replay, Bytes(all.end() - ReplayBuffer::kCapacity, all.end()));

  // Events now reach the second connection only.
  ASSERT_TRUE(far.notices->try_send(TerminalFailed{"pty gone"}));
  rt.run_until_idle();
  EXPECT_TRUE(first.events().empty());
  auto errors = second.events();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error(), "pty gone");
}

TEST_F(KeptTerminalTest, ExitIsForwardedWhileAttachedAndDroppedWhileDetached) {
  auto& c = connect({});
  auto a = start(c, 1);
  auto b = start(c, 2);
  (void)c.events();

  ASSERT_TRUE(a.notices->try_send(TerminalExited{3}));
  rt.run_until_idle();
  auto exited = c.events();
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].terminal(), 1u);
  EXPECT_EQ(exited[0].exited(), 3);
  // An exit also takes the terminal out of the entry, so it is no longer listed as kept.
  EXPECT_EQ(registry->lookup(c.terminals.key(), 0), std::vector<std::uint32_t>{2});

  c.terminals.set_persist(true);
  c.terminals.detach(rt.clock().now());
  rt.run_until_idle();
  ASSERT_TRUE(b.notices->try_send(TerminalExited{0}));
  rt.run_until_idle();
  EXPECT_TRUE(c.events().empty());
  // Nobody heard this exit, yet the terminal is gone from the registry, so a later viewer is not
  // offered a dead one.
  EXPECT_TRUE(registry->lookup(c.terminals.key(), 0).empty());
}

TEST_F(KeptTerminalTest, CloseResizePermissionAndMissingEntry) {
  auto& c = connect({});
  auto a = start(c, 1);
  auto b = start(c, 2);
  (void)c.events();

  kova::v1::TerminalCommand resize;
  resize.set_terminal(2);
  resize.mutable_resize()->set_rows(40);
  c.terminals.resize_kept_terminal(resize);
  EXPECT_EQ(*b.commands.try_recv(), resize);
  resize.set_terminal(99);  // not kept: nothing happens
  c.terminals.resize_kept_terminal(resize);

  // Closing sends the command to the far end and removes the terminal at once, without waiting for
  // an exit notice.
  c.terminals.close_kept_terminal(1);
  auto close = a.commands.try_recv();
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->close());
  EXPECT_EQ(registry->lookup(c.terminals.key(), 0), std::vector<std::uint32_t>{2});

  // The permission went off: the rest close too.
  c.terminals.close_terminals();
  EXPECT_TRUE(b.commands.try_recv()->close());
  EXPECT_TRUE(registry->lookup(c.terminals.key(), 0).empty());

  // An open result after the permission went off ends the terminal unheard.
  auto [near, far] = make_fake_terminal(3);
  c.terminals.start_kept_terminal(3, std::move(near), false);
  rt.run_until_idle();
  // Closed instead of a close command: the near side was simply dropped, as the terminal had never
  // been filed.
  EXPECT_EQ(far.commands.try_recv().error(), kova_rt::RecvError::Closed);
  EXPECT_TRUE(c.events().empty());

  // An entry that went away: the terminal ends, the viewer hears it opened.
  registry->remove(c.terminals.key());
  auto late = start(c, 4);
  EXPECT_EQ(late.commands.try_recv().error(), kova_rt::RecvError::Closed);
  auto events = c.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].has_opened());
  EXPECT_TRUE(events[0].opened().kept().empty());
}

// A stream that attached after the pump appended a piece, but before the pump
// looked for a stream, has that piece in its replay: the pump must not send
// it again, and must send everything after it.
TEST_F(KeptTerminalTest, PumpSkipsWhatTheAttachedStreamGotAsReplay) {
  auto [out_tx, out_rx] = kova_rt::mpsc::unbounded_channel<TerminalChunk>();
  auto replay = std::make_shared<ReplayBuffer>();
  auto sink = std::make_shared<OutputSink>();
  auto [stream_tx, stream_rx] = kova_rt::mpsc::channel<TerminalChunk>(4);
  sink->sender.emplace(std::move(stream_tx));
  sink->from = 4;  // the stream's replay ended after "abcd"
  ASSERT_TRUE(out_tx.try_send(text("abcd")));
  ASSERT_TRUE(out_tx.try_send(text("efgh")));
  out_tx = kova_rt::mpsc::unbounded_channel<TerminalChunk>().first;  // end of output
  rt.block_on(kept_terminal_output_task(std::move(out_rx), replay, sink));
  // "abcd" ends at byte 4, which is not past `from`, so it is skipped. "efgh" ends at byte 8 and
  // is sent whole.
  EXPECT_EQ(*stream_rx.try_recv(), text("efgh"));
  // The test still holds the sink, so Closed means that the pump cleared the sender inside it when
  // the output ended.
  EXPECT_EQ(stream_rx.try_recv().error(), kova_rt::RecvError::Closed);  // the pump let go of it
  EXPECT_EQ(replay->snapshot().bytes, text("abcdefgh"));
}

}  // namespace
}  // namespace kova_session
