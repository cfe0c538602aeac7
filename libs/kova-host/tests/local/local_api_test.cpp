// The daemon's side of the local API: the subscriber list and its filters,
// the kova sessions task, and the request dispatcher with its roles.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host_test_util.hpp"
#include "kova_host/local/api.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_host/local/handler.hpp"
#include "kova_host/local/kova.hpp"
#include "kova_host/registration.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_host/settings.hpp"
#include "kova_host_api/frame.hpp"
#include "kova_host_api/writer.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/host/viewer_sessions.hpp"
#include "kova_session/kept/kept_registry.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/records/audit.hpp"
#include "kova_test/fake_code_signing.hpp"
#include "kova_test/rt.hpp"
#include "kova_wire/local/frame.hpp"
#include "kova_wire/local/hello.hpp"
#include "kova_wire/local/operation_digest.hpp"
#include "kova_trust/approvals/shared_state.hpp"
#include "service/hub_test_access.hpp"

namespace {

using namespace kova_host::local;
namespace lv1 = ::kova::local::v1;
using kova_host::service::ConsoleHolder;
using namespace std::chrono_literals;

// Shared by each client list in these tests, so a boot id seen in an event, a hello or a snapshot
// can be compared with one value.
const std::string kBoot(16, 'b');

// The identifier and the team are optional, and nullopt makes a peer without them. The pid is
// fixed at 100, so peers here differ by user and signing identity, not by process.
LocalPeer peer(std::uint32_t uid, std::optional<std::string> id = "com.example.app",
               std::optional<std::string> team = "TEAM1") {
  return LocalPeer{std::move(id), std::move(team), uid, 100, 7};
}

// Holds the receiving end of one subscription. Destroying it closes the queue, which the client
// list finds out later, when it next goes through its subscribers.
struct Subscriber {
  kova_rt::mpsc::Receiver<lv1::LocalEvent> rx;

  // The events queued so far, taken.
  std::vector<lv1::LocalEvent> take() {
    // try_recv does not wait, so this returns what is queued at the moment. Where a task does the
    // publishing, the runtime must be run until idle before the call.
    std::vector<lv1::LocalEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

// The role is handed in as given and not worked out from the peer, so a test can combine user,
// frontend and root flags freely. The empty snapshot becomes the subscriber's first event.
Subscriber subscribe(LocalClients& clients, LocalRole role) {
  return Subscriber{clients.subscribe(peer(role.uid), role, lv1::LocalSnapshot{})};
}

// The revision serves as a marker by which a test recognises the event again. Nothing is changed
// in any settings.
lv1::LocalEvent settings_change(std::uint64_t revision) {
  lv1::LocalEvent e;
  e.set_settings_revision(revision);
  return e;
}

TEST(LocalClients, SnapshotOpensEverySubscriptionAndSequencesArePerSubscriber) {
  LocalClients clients(kBoot);
  auto a = subscribe(clients, {501, false, false});
  // The result is the number of subscribers reached. Nobody is subscribed as 502 yet, so this
  // event reaches none, and it must not use up a sequence number of subscriber a.
  EXPECT_EQ(clients.publish(settings_change(1), LocalFilter::owner_or_root(502)), 0u);
  EXPECT_EQ(clients.publish(settings_change(2), LocalFilter::owner_or_root(501)), 1u);
  auto b = subscribe(clients, {502, false, false});
  EXPECT_EQ(clients.publish(settings_change(3), LocalFilter::everyone()), 2u);

  auto got_a = a.take();
  // The snapshot, revision 2 and revision 3. Revision 1 was filtered out.
  ASSERT_EQ(got_a.size(), 3u);
  EXPECT_TRUE(got_a[0].has_snapshot());
  EXPECT_EQ(got_a[0].daemon_boot_id(), kBoot);
  EXPECT_EQ(got_a[1].sequence(), 2u);  // the skipped event left no gap
  EXPECT_EQ(got_a[1].settings_revision(), 2u);
  EXPECT_EQ(got_a[2].sequence(), 3u);
  EXPECT_EQ(got_a[2].daemon_boot_id(), kBoot);
  auto got_b = b.take();
  ASSERT_EQ(got_b.size(), 2u);
  // Subscriber b joined after two publishes and still starts at 1, since numbers count what one
  // subscriber was sent, not what was published.
  EXPECT_EQ(got_b[0].sequence(), 1u);
  EXPECT_TRUE(got_b[0].has_snapshot());
  EXPECT_EQ(got_b[1].sequence(), 2u);
  EXPECT_EQ(got_b[1].settings_revision(), 3u);
}

TEST(LocalClients, Filters) {
  // Subscribers: plain 501, frontend 501, plain 502, root, root frontend.
  const LocalRole roles[] = {{501, false, false}, {501, true, false}, {502, false, false}, {0, false, true},
                             {0, true, true}};
  // The columns of receives follow the order of roles. The fourth row, for example, reaches the
  // 501 frontend and both root subscribers, while the 501 client that is not a frontend is left
  // out.
  const struct {
    LocalFilter filter;
    std::vector<bool> receives;
  } cases[] = {
      {LocalFilter::owner_or_root(501), {true, true, false, true, true}},
      {LocalFilter::owners_non_root(501), {true, true, false, false, false}},
      {LocalFilter::frontends_of(501), {false, true, false, false, false}},
      {LocalFilter::frontend_or_root(), {false, true, false, true, true}},
      {LocalFilter::plain_clients(), {true, false, true, false, false}},
      {LocalFilter::everyone(), {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.filter.kind));
    // A new list for each row, so that no event of an earlier filter is still queued when the
    // sizes are compared.
    LocalClients clients(kBoot);
    std::vector<Subscriber> subs;
    for (const auto& role : roles) subs.push_back(subscribe(clients, role));
    const auto n = clients.publish(settings_change(9), c.filter);
    // The returned count has to agree with the expected column, and the loop below then checks
    // that the right subscribers make up that count.
    EXPECT_EQ(n, static_cast<std::size_t>(std::count(c.receives.begin(), c.receives.end(), true)));
    // Each queue already holds its snapshot, so 2 means the event arrived and 1 means it was
    // filtered out.
    for (std::size_t i = 0; i < subs.size(); ++i) EXPECT_EQ(subs[i].take().size(), c.receives[i] ? 2u : 1u) << i;
  }
}

TEST(LocalClients, ASubscriberThatDoesNotReadIsDroppedOthersAreNot) {
  LocalClients clients(kBoot);
  auto stalled = subscribe(clients, {501, false, false});
  auto reader = subscribe(clients, {501, false, false});
  // The snapshot and 63 events fill the stalled queue; the 64th event finds it full.
  for (std::uint64_t i = 0; i < 64; ++i) {
    (void)clients.publish(settings_change(i), LocalFilter::everyone());
    (void)reader.take();
  }
  // The publish that met the full queue removed the stalled subscriber. The reader, emptied after
  // each event, stays.
  EXPECT_EQ(clients.subscribers(), 1u);
  // Being dropped does not discard what was queued before. The snapshot and events 0 to 62 can
  // still be read, which makes 64.
  EXPECT_EQ(stalled.take().size(), 64u);
  EXPECT_EQ(clients.publish(settings_change(99), LocalFilter::everyone()), 1u);
  auto last = reader.take();
  ASSERT_EQ(last.size(), 1u);
  // The snapshot was 1 and the 64 events in the loop were 2 to 65, so the reader lost nothing when
  // the other subscriber was dropped.
  EXPECT_EQ(last[0].sequence(), 66u);
}

TEST(LocalClients, CountingFrontendsForgetsClosedSubscribers) {
  LocalClients clients(kBoot);
  auto kept = subscribe(clients, {501, true, false});
  {
    // Its receiver is destroyed at the end of this block, which closes the subscription without
    // telling the list.
    auto gone = subscribe(clients, {501, true, false});
  }
  auto other = subscribe(clients, {502, true, false});
  // Still 3, because subscribers() reports the entries as they stand and does not look for closed
  // ones.
  EXPECT_EQ(clients.subscribers(), 3u);
  // Counting the frontends leaves the closed one out and also removes its entry, which is why the
  // total on the next line falls to 2.
  EXPECT_EQ(clients.count_frontends(501), 1u);
  EXPECT_EQ(clients.subscribers(), 2u);
  EXPECT_EQ(clients.approval_clients(502), 1u);
}

// ---- kova sessions

class KovaSessions : public ::testing::Test {
 protected:
  // Fills the handle with one repeated byte, so handle(b) names the same session. The other fields
  // are fixed values that the published summaries can be compared with.
  kova_session::KovaSessionSummary record(std::uint8_t b, std::string name = "Ann") {
    kova_session::KovaSessionSummary s;
    s.handle.fill(b);
    s.viewer_name = std::move(name);
    s.connections = {kova_session::ConnectionId{}};
    s.created_unix_ms = 10;
    s.last_active_unix_ms = 20;
    s.kept_terminals = 2;
    return s;
  }
  static KovaHandle handle(std::uint8_t b) {
    KovaHandle h;
    h.fill(b);
    return h;
  }

  // Declared first and so destroyed last, after the client list and the subscribers, and in
  // derived fixtures after the session table that uses its clock.
  kova_rt::TestRuntime rt;
  std::shared_ptr<LocalClients> clients = std::make_shared<LocalClients>(kBoot);
  // The three subscribers stand for the owner, another user and root. Their initialisers use
  // clients, so they must stay below it.
  Subscriber owner = subscribe(*clients, {501, false, false});
  // A frontend on purpose: it shows that the frontend role does not open another user's sessions.
  Subscriber other = subscribe(*clients, {502, true, false});
  Subscriber root = subscribe(*clients, {0, false, true});
};

TEST_F(KovaSessions, ChangesReachTheOwnerAndRootRemovalsOfUnknownHandlesRootOnly) {
  (void)clients->record_kova_owner(handle(1), 501);
  // Emptying the queues first lets the sizes below count only what the updates publish.
  for (auto* s : {&owner, &other, &root}) (void)s->take();  // the snapshots
  // The name contains U+202E, which reverses the direction of the text after it. The summary sent
  // to clients must arrive without that character, as the viewer_name check below shows.
  kova_sessions::apply_update(*clients, kova_session::KovaSessionChanged{record(1, "Ann\u202Ereversed")});
  // Owner and root see the change; the other user's console frontend does not.
  auto seen = owner.take();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].has_kova_session_changed());
  const auto& summary = seen[0].kova_session_changed();
  // The handle travels as its 16 raw bytes, not as hexadecimal text.
  EXPECT_EQ(summary.handle(), std::string(16, '\x01'));
  EXPECT_EQ(summary.viewer_name(), "Annreversed");
  EXPECT_EQ(summary.kept_terminals(), 2u);
  EXPECT_EQ(summary.connections_size(), 1u);
  EXPECT_EQ(root.take().size(), 1u);
  EXPECT_TRUE(other.take().empty());

  // Removal: owner and root, and the owner is forgotten.
  kova_sessions::apply_update(*clients, kova_session::KovaSessionRemoved{handle(1)});
  seen = owner.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kova_session_removed(), std::string(16, '\x01'));
  EXPECT_EQ(root.take().size(), 1u);
  // The removal has to look up the owner to address the event before it forgets the owner. In the
  // other order the owner would not learn that its session is gone.
  EXPECT_FALSE(sessions::lookup(*clients, handle(1)));

  // A handle nobody recorded: root only.
  kova_sessions::apply_update(*clients, kova_session::KovaSessionRemoved{handle(7)});
  EXPECT_TRUE(owner.take().empty());
  EXPECT_TRUE(other.take().empty());
  auto r = root.take();
  ASSERT_EQ(r.size(), 1u);
  // Root has been sent the snapshot, the change and the first removal as 1 to 3, so this is 4. A
  // gap here would mean that root had missed an event.
  EXPECT_EQ(r[0].sequence(), 4u);
}

TEST_F(KovaSessions, AFullSubscriberIsRemovedAndGetsNoLaterEvents) {
  (void)clients->record_kova_owner(handle(1), 501);
  // With the snapshot still unread, 63 changes bring the queues of owner and root to exactly 64.
  // That is full but not over, so all three subscribers remain.
  for (int i = 0; i < 63; ++i) kova_sessions::apply_update(*clients, kova_session::KovaSessionChanged{record(1)});
  EXPECT_EQ(clients->subscribers(), 3u);
  (void)root.take();
  kova_sessions::apply_update(*clients, kova_session::KovaSessionChanged{record(1)});  // owner's queue holds 64
  // Only the owner is lost. Root was emptied just before, and the other user is not sent this
  // session's changes, so its queue never filled.
  EXPECT_EQ(clients->subscribers(), 2u);
  (void)owner.take();
  kova_sessions::apply_update(*clients, kova_session::KovaSessionChanged{record(1)});
  // Emptying the queue after the drop does not bring the subscription back. The client would have
  // to subscribe again.
  EXPECT_TRUE(owner.take().empty());
  // Root got the change that found the owner's queue full as well as the one after it, so dropping
  // one subscriber does not stop delivery to the next.
  EXPECT_EQ(root.take().size(), 2u);
}

TEST_F(KovaSessions, VisibleKeptSessions) {
  // Builds table records from pairs of handle byte and last active time, in the order given. That
  // order matters where two times are equal.
  const auto listing = [&](std::vector<std::pair<std::uint8_t, std::int64_t>> handles_and_times) {
    std::vector<kova_session::KovaSessionSummary> records;
    for (auto [h, t] : handles_and_times) {
      auto r = record(h);
      r.last_active_unix_ms = t;
      records.push_back(r);
    }
    return records;
  };
  const auto first_bytes = [](const std::vector<lv1::KovaSessionSummary>& list) {
    std::vector<int> out;
    // The cast keeps bytes from 128 upwards positive where char is signed, so the result can be
    // compared with plain integers.
    for (const auto& s : list) out.push_back(static_cast<unsigned char>(s.handle()[0]));
    return out;
  };
  const LocalRole root_role{0, false, true};
  const LocalRole user{501, false, false};
  // Newest first; equal times keep the table's order.
  EXPECT_EQ(first_bytes(sessions::visible_kept(listing({{1, 10}, {2, 30}, {3, 20}, {4, 30}}), *clients, root_role)),
            (std::vector<int>{2, 4, 3, 1}));
  // A plain client sees only its own; none of them owned: nothing.
  EXPECT_TRUE(sessions::visible_kept(listing({{1, 10}, {2, 30}}), *clients, user).empty());
  (void)clients->record_kova_owner(handle(1), 501);
  (void)clients->record_kova_owner(handle(2), 502);
  // Session 2 is the more recent one but belongs to 502, so it does not show. Ownership is decided
  // by the recorded owner, not by anything in the summary.
  EXPECT_EQ(first_bytes(sessions::visible_kept(listing({{1, 10}, {2, 30}}), *clients, user)), (std::vector<int>{1}));
  // At most 64, the most recently active.
  std::vector<std::pair<std::uint8_t, std::int64_t>> many;
  // Handle and time are both i, so the newest 64 of the 70 are 69 down to 6. Sessions 0 to 5 are
  // the ones cut off.
  for (int i = 0; i < 70; ++i) many.emplace_back(static_cast<std::uint8_t>(i), i);
  const auto kept = first_bytes(sessions::visible_kept(listing(many), *clients, root_role));
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), 69);
  EXPECT_EQ(kept.back(), 6);
}

class KovaSessionsTask : public KovaSessions {
 protected:
  // The given byte fills both the session id and the connection id, so different bytes make
  // separate sessions while the viewer and the host stay the same.
  kova_session::KovaJoin join_request(std::uint8_t kova_id) {
    kova_session::KovaJoin r;
    r.viewer_name = "Bo";
    r.viewer_identity = std::make_shared<const kova_session::Bytes>(kova_session::Bytes(8, 3));
    r.host_identity = {0, 0, 0, 42};
    r.kova_id.fill(kova_id);
    r.connection.fill(kova_id);
    // Accepts each event and throws it away, so the table does not see a failed delivery from
    // these viewers.
    r.inbox = [](kova_session::JoinedEvent) { return true; };
    r.executor = rt.executor();
    return r;
  }
  // Root is the subscriber to watch here, since it gets the updates of sessions that have no
  // recorded owner. The snapshot is left out so that callers see published events only.
  std::vector<lv1::LocalEvent> root_events() {
    auto all = root.take();
    std::erase_if(all, [](const lv1::LocalEvent& e) { return e.has_snapshot(); });
    return all;
  }

  std::shared_ptr<kova_session::KeptRegistry> kept =
      std::make_shared<kova_session::KeptRegistry>(kova_trust::system_random_source());
  // Sessions are kept for 30 s after their viewer leaves, measured on the test clock, so time
  // passes only when a test advances it.
  std::shared_ptr<kova_session::KovaSessionTable> table = kova_session::KovaSessionTable::create(
      kept, rt.clock(), std::chrono::seconds(30), kova_trust::system_random_source());
};

TEST_F(KovaSessionsTask, TheFirstExpiryRunsAtOnceThenEveryMinute) {
  {
    // The join result holds the viewer's place in the session. Letting it go out of scope is what
    // detaches the viewer and starts the keep time.
    auto joined = table->join(join_request(1));
    ASSERT_TRUE(joined);
  }  // detached now
  // The clock moves before the task exists, so the session is already overdue when the task starts
  // and its first pass has something to remove.
  rt.advance(30s);  // past its keep time
  auto task = rt.spawn(kova_sessions::run(clients, table));
  // No time is advanced here. The session can only go if the task makes a pass at its start
  // instead of waiting a minute first.
  rt.run_until_idle();
  EXPECT_TRUE(table->list().empty());
  auto removed = root_events();
  ASSERT_FALSE(removed.empty());
  // Looks at the last event only, which leaves room for a change of the session to be announced
  // ahead of its removal.
  EXPECT_TRUE(removed.back().has_kova_session_removed());

  {
    auto joined = table->join(join_request(2));
    ASSERT_TRUE(joined);
  }
  rt.run_until_idle();
  (void)root_events();
  rt.advance(59s);  // kept long enough, but the next pass is at 60 s
  // The session is 29 s past its keep time and still listed, so list() does not drop overdue
  // sessions itself. They go when the task makes its pass.
  EXPECT_EQ(table->list().size(), 1u);
  rt.advance(1s);
  EXPECT_TRUE(table->list().empty());
  // The task goes on making passes, so it is ended here, before the fixture takes the table and
  // the runtime apart.
  task.abort();
}

TEST_F(KovaSessionsTask, AfterFallingBehindEveryKovaSessionIsAnnouncedAgain) {
  // Both join results stay alive to the end of the test, so the sessions remain attached and are
  // there to be announced again.
  auto a = table->join(join_request(1));
  auto b = table->join(join_request(2));
  ASSERT_TRUE(a && b);
  // Taken after the joins and before the broadcasts, so that this receiver is the one that falls
  // behind and the changes counted below come from the repeat.
  auto updates = table->subscribe();
  // Five more than the backlog holds, sent while nobody reads, so the receiver is certain to have
  // lost updates by the time the task starts.
  for (std::size_t i = 0; i < kova_session::KovaSessionTable::kChangeBacklog + 5; ++i) {
    // Handle 9 has no recorded owner, so these removals go to root alone and cannot be mistaken
    // for the two live sessions.
    table->broadcast(kova_session::KovaSessionRemoved{handle(9)});
  }
  auto task = rt.spawn(kova_sessions::follow(clients, table, std::move(updates)));
  rt.run_until_idle();
  auto events = root_events();
  // The backlog's last 64 removals (the earlier ones are lost), then, or
  // first, both kova sessions as changes with fresh sequence numbers.
  const auto changed = std::count_if(events.begin(), events.end(),
                                     [](const lv1::LocalEvent& e) { return e.has_kova_session_changed(); });
  // One change for each live session and no more, so the repeat happens once and not again for
  // each lost update.
  EXPECT_EQ(changed, 2);
  // The removals and the repeated changes may come in either order, but the numbers must run on
  // without a gap. Leaving out the snapshot makes no hole, because it is the first event.
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].sequence(), events[i - 1].sequence() + 1);
  task.abort();
}

TEST_F(KovaSessionsTask, RecordingAnOwnerPublishesTheCurrentRecordToIt) {
  auto joined = table->join(join_request(1));
  ASSERT_TRUE(joined);
  // The session was joined before anybody owned it, so the owner has not been told of it. The
  // callback sends the current record once there is somebody to send it to.
  clients->on_kova_owner_recorded([this](const KovaHandle& h) { kova_sessions::publish_current(*clients, *table, h); });
  (void)owner.take();
  // The result is the previous owner. There was none, so it is empty, and the second call below
  // gets 501 back when 502 takes the session over.
  EXPECT_FALSE(clients->record_kova_owner(joined->id, 501));
  auto seen = owner.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].has_kova_session_changed());
  EXPECT_EQ(clients->record_kova_owner(joined->id, 502), std::optional<std::uint32_t>(501));
}

// ---- dispatcher

LocalState state_of(std::shared_ptr<kova_host::service::AgentHub> hub, std::shared_ptr<LocalClients> clients,
                    std::shared_ptr<kova_host::settings::SettingsCell> settings,
                    std::shared_ptr<kova_trust::audit::AuditLog> audit, kova_rt::Clock& clock,
                    std::function<lv1::LocalSnapshot(const LocalRole&, std::size_t)> build = {}) {
  // Made ahead of the return statement because clients is moved from inside it. Built after that
  // move, the viewer sessions would be given an empty pointer.
  auto sessions = kova_host::SharedRef<kova_session::ViewerSessions>::make(clients);
  return LocalState{
      .hub = kova_host::SharedRef<kova_host::service::AgentHub>::of(std::move(hub)),
      .clients = kova_host::SharedRef<LocalClients>::of(std::move(clients)),
      .settings = kova_host::SharedRef<kova_host::settings::SettingsCell>::of(std::move(settings)),
      .audit = std::move(audit),
      .build_snapshot = std::move(build),
      .sessions = std::move(sessions),
      .kova_sessions = kova_host::SharedRef<kova_session::KovaSessionTable>::of(kova_session::KovaSessionTable::create(
          std::make_shared<kova_session::KeptRegistry>(kova_trust::system_random_source()), clock,
          std::chrono::seconds(30), kova_trust::system_random_source())),
      .clock = clock,
  };
}

// Calls the handler directly, without a socket or a running session. Requests therefore skip the
// admission of a client, and what is tested is the role and the answer.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the settings cell and the handler, which have no initialisers of their own. A test
    // that used the handler without this call would follow a null pointer.
    set_settings({}, "");
    // User 501 holds the console, so with an empty frontend list peer(501) counts as a frontend
    // and peer(502) does not.
    kova_host::service::HubTestAccess::console(*hub).holder = ConsoleHolder{{"console", 501, 3}, 1, 1};
    // Published after the holder is filled in, so that the role lookup finds the finished record.
    kova_host::service::HubTestAccess::publish_holder(*hub);
  }
  // Makes a new cell and a new handler, so open administrator challenges of the old handler are
  // gone afterwards. The hub, the client list and the audit log carry over.
  void set_settings(std::vector<std::string> frontend_ids, std::string team_id) {
    kova_host::settings::Settings s;
    s.frontend_ids = std::move(frontend_ids);
    s.team_id = std::move(team_id);
    settings = std::make_shared<kova_host::settings::SettingsCell>("/nonexistent/host.toml", s);
    handler = std::make_shared<LocalHandler>(state_of(hub, clients, settings, audit, rt.clock()));
  }
  // Works out the role anew for each request, so a test sees a change of settings in its next
  // question.
  lv1::LocalResponse ask(const LocalPeer& p, lv1::LocalRequest request) {
    return handler->answer(p, handler->role_of(p), request);
  }
  static lv1::LocalRequest hello_request(std::vector<lv1::LocalFeatureVersion> features = {}, std::uint32_t major = 1) {
    lv1::LocalRequest r;
    r.set_id(5);
    lv1::LocalHello h;
    h.set_major_(major);
    for (auto& f : features) h.add_features(std::move(f));
    r.set_hello(std::move(h));
    return r;
  }
  static lv1::LocalFeatureVersion feature(lv1::LocalFeature f, std::uint32_t version) {
    lv1::LocalFeatureVersion v;
    v.set_feature(f);
    v.set_version(version);
    return v;
  }

  // Comes first because the hub takes a strand from it and the audit log a pointer to its clock.
  // Both are destroyed before it.
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_host::service::AgentHub> hub = std::make_shared<kova_host::service::AgentHub>(rt.make_strand(), kova_host::SharedRef<kova_host::resources::ResourcesState>::make(), kova_host::service::ConsoleRecords{kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}), nullptr});
  std::shared_ptr<LocalClients> clients = std::make_shared<LocalClients>(kBoot);
  std::shared_ptr<kova_trust::audit::AuditLog> audit =
      std::make_shared<kova_trust::audit::AuditLog>(std::nullopt, &rt.clock());
  std::shared_ptr<kova_host::settings::SettingsCell> settings;
  std::shared_ptr<LocalHandler> handler;
};

TEST_F(Dispatcher, Roles) {
  // With an empty list any client of the console user is a frontend, even an unsigned one. With a
  // list, the identifier must be in it and the team must match: com.example.app of TEAM1 fails
  // when TEAM2 is configured. The row with an empty string in the list shows that a missing
  // identifier does not match it.
  const struct {
    const char* what;
    std::vector<std::string> frontend_ids;
    std::string team_id;
    LocalPeer peer;
    // False removes the console holder, and then nobody is a frontend, whatever the user id.
    bool holder = true;
    LocalRole role;
  } cases[] = {
      {"no list: any client of the console user", {}, "", peer(501, std::nullopt, std::nullopt), true, {501, true, false}},
      {"another user", {}, "", peer(502), true, {502, false, false}},
      {"no console holder", {}, "", peer(501), false, {501, false, false}},
      {"listed, right team", {"x", "com.example.app"}, "TEAM1", peer(501), true, {501, true, false}},
      {"listed, other team", {"com.example.app"}, "TEAM2", peer(501), true, {501, false, false}},
      {"listed, unsigned", {"com.example.app"}, "TEAM1", peer(501, "com.example.app", std::nullopt), true,
       {501, false, false}},
      {"not listed", {"com.example.other"}, "TEAM1", peer(501), true, {501, false, false}},
      {"no identifier", {""}, "TEAM1", peer(501, std::nullopt), true, {501, false, false}},
      {"root, not the console user", {}, "", peer(0), true, {0, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto holder = c.holder ? std::optional<ConsoleHolder>(ConsoleHolder{{"console", 501, 3}, 1, 1}) : std::nullopt;
    // Tests the rule on its own, from plain values. The two checks after the loop show that the
    // handler feeds it the published holder and the current settings.
    EXPECT_EQ(local_role(c.peer, holder, c.frontend_ids, c.team_id), c.role);
  }
  set_settings({"com.example.app"}, "TEAM2");
  EXPECT_EQ(handler->role_of(peer(501)), (LocalRole{501, false, false}));
  set_settings({"com.example.app"}, "TEAM1");
  EXPECT_EQ(handler->role_of(peer(501)), (LocalRole{501, true, false}));
}

TEST_F(Dispatcher, HelloCapabilitiesAndFeatures) {
  auto frontend = ask(peer(501), hello_request());
  EXPECT_EQ(frontend.id(), 5u);
  ASSERT_TRUE(frontend.has_hello());
  EXPECT_EQ(frontend.hello().major_(), 1u);
  EXPECT_EQ(frontend.hello().minor_(), 0u);
  EXPECT_EQ(frontend.hello().daemon_boot_id(), kBoot);
  // The role sets the number: five for the console user's frontend, three for root and two for the
  // plain client of another user further down.
  EXPECT_EQ(frontend.hello().capabilities_size(), 5u);
  EXPECT_EQ(frontend.hello().offered_features(), kova_wire::local::daemon_features());
  auto admin = ask(peer(0), hello_request());
  ASSERT_TRUE(admin.has_hello());
  EXPECT_EQ(admin.hello().capabilities(),
            (std::vector<lv1::LocalCapability>{lv1::LocalCapability::LOCAL_CAPABILITY_STATUS,
                                               lv1::LocalCapability::LOCAL_CAPABILITY_SETTINGS_READ,
                                               lv1::LocalCapability::LOCAL_CAPABILITY_ADMIN}));

  // A version above the daemon's is brought down, so chat 3 is agreed as 1. Sessions at version 0
  // drops out, and the extension envelope is not agreed either, which leaves one feature.
  auto negotiated = ask(peer(502), hello_request({feature(lv1::LocalFeature::LOCAL_FEATURE_CHAT, 3),
                                                  feature(lv1::LocalFeature::LOCAL_FEATURE_SESSIONS, 0),
                                                  feature(lv1::LocalFeature::LOCAL_FEATURE_EXTENSION_ENVELOPE, 1)}));
  ASSERT_TRUE(negotiated.has_hello());
  ASSERT_EQ(negotiated.hello().features_size(), 1u);
  EXPECT_EQ(negotiated.hello().features()[0].feature(), lv1::LocalFeature::LOCAL_FEATURE_CHAT);
  EXPECT_EQ(negotiated.hello().features()[0].version(), 1u);
  EXPECT_EQ(negotiated.hello().capabilities_size(), 2u);
}

TEST_F(Dispatcher, RefusalsCarryTheirKeyAndFallback) {
  // A request with an id but no method set. It has to get an answer like any other, or the client
  // would wait for one.
  lv1::LocalRequest none;
  none.set_id(11);
  lv1::LocalRequest extension;
  extension.set_id(12);
  extension.mutable_extension();
  lv1::LocalRequest not_yet;
  not_yet.set_id(13);
  // A method the message format knows, but which this handler answers just like a request without
  // a method.
  not_yet.mutable_get_usage();
  const struct {
    lv1::LocalRequest request;
    const char* code;
  } cases[] = {
      {none, "unknown_method"},
      {extension, "extension"},
      {hello_request({}, 2), "api_major"},
      {not_yet, "unknown_method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = ask(peer(501), c.request);
    // The id comes back in refusals too, which is how a client matches an error to its request.
    EXPECT_EQ(r.id(), c.request.id());
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_UNSUPPORTED);
    EXPECT_EQ(r.error().text().code(), std::string("local.error.") + c.code);
    std::string spaced = c.code;
    // The fallback is derived from the key, so unknown_method becomes "unknown method". A client
    // without a translation for the key still has words to show.
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    EXPECT_EQ(r.error().text().fallback(), spaced);
  }
}

TEST_F(Dispatcher, AuditReadsOwnRecordsUnlessRoot) {
  const std::uint8_t session[2] = {0xab, 0xcd};
  // The last argument is the user the record belongs to, and it decides who may read it: two
  // records go to 501 and one to 502.
  audit->append("session.start", "mine", session, 501);
  audit->append("session.start", "theirs", {}, 502);
  audit->append("session.end", "mine too", {}, 501);
  // Returns the texts in the order of the page, so the comparisons below also check that the
  // oldest record comes first.
  const auto read = [&](std::uint32_t uid, std::uint32_t limit) {
    lv1::LocalRequest r;
    r.set_id(3);
    r.mutable_read_audit()->set_limit(limit);
    auto answer = ask(peer(uid), r);
    EXPECT_TRUE(answer.has_audit_page());
    std::vector<std::string> texts;
    for (const auto& rec : answer.audit_page().records()) texts.push_back(rec.text().fallback());
    return texts;
  };
  EXPECT_EQ(read(501, 10), (std::vector<std::string>{"mine", "mine too"}));
  EXPECT_EQ(read(502, 10), (std::vector<std::string>{"theirs"}));
  EXPECT_EQ(read(0, 10), (std::vector<std::string>{"mine", "theirs", "mine too"}));
  // A limit of 0 is raised to 1, so the answer is neither an empty page nor the whole log.
  EXPECT_EQ(read(501, 0).size(), 1u);

  // A handler without an audit log. Root is the one to ask, because a refusal then cannot come
  // from a missing right.
  handler = std::make_shared<LocalHandler>(state_of(hub, clients, settings, nullptr, rt.clock()));
  lv1::LocalRequest r;
  r.set_id(4);
  r.mutable_read_audit();
  auto refused = ask(peer(0), r);
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().text().code(), "local.error.audit_log_not_kept");
}

TEST_F(Dispatcher, SubscribeCountsTheNewFrontendInItsSnapshot) {
  std::vector<std::size_t> counts;
  // This builder notes the number of frontends it is told and returns an empty snapshot, so counts
  // ends up with one entry for each snapshot built.
  handler = std::make_shared<LocalHandler>(state_of(hub, clients, settings, audit, rt.clock(),
                                                      [&](const LocalRole&, std::size_t frontends) {
                                                        counts.push_back(frontends);
                                                        return lv1::LocalSnapshot{};
                                                      }));
  // The receivers are kept in variables because a closed subscriber would no longer be counted as
  // a frontend.
  auto first = handler->subscribe(peer(501), nullptr);
  auto plain = handler->subscribe(peer(502), nullptr);
  auto second = handler->subscribe(peer(501), nullptr);
  lv1::LocalRequest r;
  r.set_id(2);
  r.mutable_get_snapshot();
  EXPECT_TRUE(ask(peer(502), r).has_snapshot());
  // The first frontend already counts itself, giving 1. The client of 502 adds nothing and is told
  // 1, the second frontend makes it 2, and the later request for a snapshot is told 2 as well. The
  // number is not limited to the asker's own user, since 502 has no frontend.
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 1, 2, 2}));
  // The snapshot from the builder is also waiting as the first event, so a subscriber has its
  // starting state before any change.
  auto e = first.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sequence(), 1u);
  EXPECT_TRUE(e->has_snapshot());
}

TEST_F(Dispatcher, AdministratorProofForRootThroughTheCallTable) {
  lv1::LocalRequest begin;
  begin.set_id(7);
  begin.mutable_begin_admin()->set_method("write_secret");
  begin.mutable_begin_admin()->set_operation_sha256(std::string(32, 'd'));
  auto challenge = ask(peer(0), begin);
  ASSERT_TRUE(challenge.has_admin_challenge());
  EXPECT_EQ(challenge.id(), 7u);
  lv1::LocalRequest finish;
  finish.set_id(8);
  // No proof is set. Root does not need one, so a refusal here has to come from who is asking.
  finish.mutable_finish_admin()->set_nonce(challenge.admin_challenge().nonce());
  // Another user cannot finish it; the nonce is then gone.
  auto refused = ask(peer(501), finish);
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().text().code(), "local.error.admin_authorization_failed");
  EXPECT_EQ(refused.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_FORBIDDEN);
  // A new challenge is needed because the failed attempt used up the first nonce, although it came
  // from the wrong user.
  challenge = ask(peer(0), begin);
  finish.mutable_finish_admin()->set_nonce(challenge.admin_challenge().nonce());
  auto capability = ask(peer(0), finish);
  ASSERT_TRUE(capability.has_admin_capability());
  EXPECT_EQ(capability.admin_capability().token().size(), 32u);
  // An unknown operation is turned down at begin, before a nonce exists. It counts as a bad
  // request, while a failed finish is forbidden.
  begin.mutable_begin_admin()->set_method("format_disk");
  auto unknown = ask(peer(0), begin);
  ASSERT_TRUE(unknown.has_error());
  EXPECT_EQ(unknown.error().text().code(), "local.error.unknown_admin_operation");
  EXPECT_EQ(unknown.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_BAD_REQUEST);
}

TEST_F(Dispatcher, SnapshotWithoutItsBuilderCarriesTheBootId) {
  lv1::LocalRequest r;
  r.set_id(2);
  r.mutable_subscribe();
  // The fixture's handler has no snapshot builder. The answer must still carry the boot id, by
  // which a client can tell one run of the daemon from another.
  auto answer = ask(peer(502), r);
  ASSERT_TRUE(answer.has_snapshot());
  EXPECT_EQ(answer.snapshot().daemon_boot_id(), kBoot);
}

// ---- the daemon's local API on a real control socket

namespace e2e {

// Fails for a frame over 1 MiB and for a send that takes only part of the bytes, which is not
// continued. MSG_NOSIGNAL turns a closed connection into an error, where SIGPIPE would end the
// test program.
bool send_request(int fd, const lv1::LocalRequest& request) {
  lv1::LocalFrame frame;
  frame.set_request(request);
  auto bytes = kova_wire::local::frame_bytes(frame.encode(kova_wire::Profile::Preserving), 1u << 20);
  return bytes && ::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes->size());
}

// A stream socket may hand over a frame in pieces, so this reads on until n bytes are in. A
// request for 0 bytes succeeds at once, which lets an empty payload through.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    // The 20 s apply to each wait and not to the whole read. They turn a frame that never comes
    // into a failed check instead of a test that hangs.
    if (::poll(&p, 1, 20'000) <= 0) return false;
    const ssize_t got = ::recv(fd, out, n, 0);
    // 0 means the other end has closed, so a frame cut off in the middle counts as a failure too.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<lv1::LocalFrame> read_frame(int fd) {
  unsigned char head[4];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 4)) return std::nullopt;
  // The length is four bytes with the highest first: 0, 0, 1, 44 gives 256 + 44 = 300. The casts
  // come before the shifts because a byte would otherwise be shifted as an int, where 24 places
  // can reach the sign bit.
  std::string payload((std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3],
                      '\0');
  if (!read_exact(fd, payload.data(), payload.size())) return std::nullopt;
  auto frame = lv1::LocalFrame::decode(payload, kova_wire::Profile::Preserving);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// Returns a descriptor the caller has to close, or -1 when nobody listens at the path.
int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and one byte is held back, so the path stays terminated even when it
  // fills the field.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace e2e

// Clients on real socket pairs with small send buffers, each with its writer
// and forwarder on one strand as a session runs them. This thread publishes
// events of mixed sizes (many larger than the buffer, so frames are cut and
// left to the writer) while another queues answers on every connection.
// Events are written by the publisher when it finds a connection idle and by
// the forwarder otherwise; each client still reads every frame whole, its
// events in sequence and its answers in order.
TEST(LocalClients, EventsWrittenByThePublisherOrTheForwarderStayWholeAndInOrder) {
  namespace writer = kova_host_api::writer;
  constexpr std::size_t kClients = 3;
  constexpr std::uint64_t kEvents = 300;
  constexpr std::uint64_t kAnswers = 100;
  constexpr std::uint64_t kLag = 8;  // events a client may fall behind: far from the queue's bounds
  auto rt = kova_rt::testing::make_runtime(2);
  LocalClients clients(kBoot);
  std::vector<int> client_fds;
  std::vector<writer::LocalEventQueue> queues;
  std::vector<kova_rt::JoinHandle<void>> tasks;
  for (std::size_t i = 0; i < kClients; ++i) {
    // fds[0] becomes the daemon's end and fds[1] the client's end, which the reader thread uses.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto socket = std::make_shared<writer::Socket>(rt->executor());
    // The socket object owns fds[0] from here on, so only the client ends are closed by hand at
    // the end.
    socket->assign(boost::asio::local::stream_protocol(), fds[0]);
    // A full send buffer must return at once. A blocking write would hold up the publishing thread
    // for as long as a client does not read.
    socket->non_blocking(true);
    client_fds.push_back(fds[1]);
    auto [queue, frames] = writer::make_local_event_queue();
    const auto strand = rt->make_strand();
    tasks.push_back(
        kova_rt::spawn(strand, writer::write_local_events(socket, std::move(frames), queue.counters, rt->clock())));
    // The subscription gets the same counters as the writer, so both keep one account of the
    // connection. With separate ones, the publisher could not tell whether frames are still
    // waiting.
    auto events = clients.subscribe(peer(501), {501, false, false}, lv1::LocalSnapshot{}, queue.counters);
    tasks.push_back(kova_rt::spawn(strand, writer::forward_local_events(std::move(events), queue)));
    // Moved last, since the lines above still use the queue. The copy kept here is for queueing
    // answers and for the overflow check.
    queues.push_back(std::move(queue));
  }

  // The highest event sequence each client has read. The publisher waits on these values, so they
  // are atomic.
  std::array<std::atomic<std::uint64_t>, kClients> last_read{};
  std::array<std::atomic<bool>, kClients> whole{};
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      std::uint64_t sequence = 1;
      std::uint64_t answer = 1;
      // Runs until the snapshot, the 300 events and the 100 answers are in, so the last event has
      // sequence 301. Events and answers may mix freely, but each kind must come in its own order.
      while (sequence <= kEvents + 1 || answer <= kAnswers) {
        auto frame = e2e::read_frame(client_fds[i]);
        if (frame && frame->has_event() && frame->event().sequence() == sequence) {
          // Stores the sequence just read and then moves on to the next one expected.
          last_read[i].store(sequence++);
        } else if (frame && frame->has_response() && frame->response().id() == answer) {
          ++answer;
        } else {
          // Reached on a missing or broken frame, or on one out of turn. The flag also frees the
          // publisher, which would otherwise wait for this client until its deadline.
          failed.store(true);
          return;
        }
      }
      whole[i].store(true);
    });
  }
  const auto stop = [&] {
    for (auto& task : tasks) task.abort();  // the other readers meet end of input
    rt->shutdown();
  };
  std::thread answers([&] {
    // The answers grow from 37 bytes to 3700 and come from a thread of their own, so they meet the
    // publisher's events at changing moments.
    for (std::uint64_t id = 1; id <= kAnswers; ++id) {
      for (auto& queue : queues) {
        writer::queue_answer(queue, kova_host_api::frame::error_response(id, lv1::LocalErrorCode::LOCAL_ERROR_BUSY,
                                                                         std::string(id * 37 % 6000, 'a')));
      }
    }
  });

  // A limit on the waiting below. Once it has passed the publisher no longer holds back, so a
  // client that stands still cannot keep the loop waiting.
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (std::uint64_t n = 1; n <= kEvents; ++n) {
    for (const auto& read : last_read) {
      // Event n has sequence n + 1, because the snapshot took 1. Event 20, for example, has
      // sequence 21 and waits until each client has read 13.
      while (read.load() + kLag < n + 1 && !failed.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    if (failed.load()) break;
    lv1::SessionSummary summary;
    // Spreads the sizes without random numbers, so each run is the same: 7919 bytes for the first
    // event, 3838 for the second and 11757 for the third.
    summary.set_viewer_name(std::string(n * 7919 % 12000, 'v'));
    lv1::LocalEvent change;
    change.set_session_changed(std::move(summary));
    if (clients.publish(change, LocalFilter::everyone()) != kClients) {
      // Not an ASSERT, because that would return from the test while threads are still running,
      // and destroying a thread that was not joined ends the program.
      ADD_FAILURE() << "a client was dropped at event " << n;
      break;
    }
  }
  // Joined before anything is stopped, because this thread still puts answers into the queues.
  answers.join();
  // After a failure the other readers may be waiting for frames that will not come. Ending the
  // connections first keeps the joins below from waiting out their read timeouts.
  if (failed.load()) stop();
  for (auto& reader : readers) reader.join();
  for (std::size_t i = 0; i < kClients; ++i) {
    EXPECT_TRUE(whole[i].load()) << "client " << i << " after sequence " << last_read[i].load();
    EXPECT_FALSE(queues[i].overflowed()) << i;
  }
  stop();
  for (int fd : client_fds) ::close(fd);
}

// The local API's inputs as the daemon run makes them, on `trust`.
LocalApiInputs api_inputs(const kova_host::testing::TempDir& dir, const kova_host::settings::Settings& settings,
                          const kova_trust::TrustState& trust, kova_rt::Runtime& rt) {
  using kova_host::SharedRef;
  kova_rt::Clock& clock = rt.clock();
  // Made before the inputs because two of them need the same list. The viewer sessions must
  // publish to the subscribers the API serves.
  const auto clients = SharedRef<LocalClients>::make(kBoot);
  // The session table keeps sessions for an hour, so none runs out during a test. The settings
  // cell points at host.toml in the temporary folder, where a test can read a change back.
  return LocalApiInputs{
      .trust = trust,
      .settings = SharedRef<kova_host::settings::SettingsCell>::make(dir.path() / "host.toml", settings),
      .hub = SharedRef<kova_host::service::AgentHub>::make(
          rt.make_strand(), SharedRef<kova_host::resources::ResourcesState>::make(),
          kova_host::service::ConsoleRecords{SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}),
                                             nullptr}),
      .clients = clients,
      .viewer_sessions = SharedRef<kova_session::ViewerSessions>::make(clients.shared()),
      .kova_sessions = SharedRef<kova_session::KovaSessionTable>::of(kova_session::KovaSessionTable::create(
          std::make_shared<kova_session::KeptRegistry>(kova_trust::system_random_source()), clock,
          std::chrono::hours(1), kova_trust::system_random_source())),
      .device_status = SharedRef<kova_host::DeviceStatusCell>::make(),
      .signal = SharedRef<kova_host::SignalSlot>::make()};
}

TEST(DaemonLocalApi, ASignedClientSubscribesAndFollowsEvents) {
  kova_host::testing::TempDir dir;
  auto rt = kova_rt::testing::make_runtime(2);
  auto signing = std::make_shared<kova_test::FakeCodeSigning>();
  // Signed under this process's own pid, because the test is its own client: the daemon looks up
  // the process at the other end of the socket and finds this one.
  signing->sign(::getpid(), kova_host_macos::SigningInfo{"com.example.app", "TEAM1", true});
  kova_host_macos::Platform platform;
  platform.code_signing = signing;

  kova_host::RunOptions options;
  options.local_api = dir.path() / "control.sock";
  // An ordinary file stands where the socket belongs. Binding to a path that exists fails, so the
  // daemon has to clear it away first.
  std::ofstream(options.local_api) << "left by a crashed daemon";
  kova_host::settings::Settings settings;
  settings.team_id = "TEAM1";
  const auto trust = kova_host::testing::load_default_trust(rt->clock());
  ASSERT_TRUE(trust);
  const LocalApiInputs inputs = api_inputs(dir, settings, *trust, *rt);
  // The runtime's threads are already running, so the console record is changed on the hub's
  // strand, where it cannot collide with the hub's own work.
  kova_rt::testing::run_on_strand(inputs.hub->strand(), [&] {
    // The holder is whoever runs the tests, which makes this client the console user's frontend
    // under any account.
    kova_host::service::HubTestAccess::console(*inputs.hub).holder = ConsoleHolder{{"console", ::geteuid(), 3}, 1, 1};
    kova_host::service::HubTestAccess::publish_holder(*inputs.hub);
  });
  // These copies refer to the objects the API uses, so what the test publishes or changes through
  // them reaches the connected client.
  const auto clients = inputs.clients;
  const auto hub = inputs.hub;
  const auto settings_cell = inputs.settings;

  // The socket is there as soon as the constructor returns, which is why the checks can follow
  // without waiting.
  LocalApi api(rt->executor(), options, inputs, platform, *rt);
  struct stat st{};
  ASSERT_EQ(::stat(options.local_api.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Any local user may open the socket. What a client may do is decided afterwards, from its
  // identity and role.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // Nobody has connected yet. The same question is asked again after the subscription, when the
  // answer must have changed.
  EXPECT_FALSE(api.front()->console_frontend(::geteuid()));

  const int fd = e2e::connect_to(options.local_api);
  ASSERT_GE(fd, 0);
  lv1::LocalRequest hello;
  hello.set_id(1);
  hello.mutable_hello()->set_major_(1);
  ASSERT_TRUE(e2e::send_request(fd, hello));
  auto greeted = e2e::read_frame(fd);
  ASSERT_TRUE(greeted && greeted->has_response() && greeted->response().has_hello());
  EXPECT_EQ(greeted->response().hello().daemon_boot_id(), kBoot);
  // A lower limit and not an exact number, because the tests may also run as root, whose role
  // carries the root flag too.
  EXPECT_GE(greeted->response().hello().capabilities_size(), 5u);  // the console user's frontend

  lv1::LocalRequest subscribe;
  subscribe.set_id(2);
  subscribe.mutable_subscribe();
  ASSERT_TRUE(e2e::send_request(fd, subscribe));
  auto answered = e2e::read_frame(fd);
  ASSERT_TRUE(answered && answered->has_response());
  EXPECT_EQ(answered->response().id(), 2u);
  EXPECT_EQ(answered->response().snapshot().daemon_boot_id(), kBoot);
  // The answer to the subscription has to come ahead of its first event, so that the client knows
  // its request was accepted before changes arrive.
  auto first = e2e::read_frame(fd);
  ASSERT_TRUE(first && first->has_event());
  EXPECT_EQ(first->event().sequence(), 1u);
  EXPECT_TRUE(first->event().has_snapshot());
  // The subscription, not the connection or the hello, makes the client count as a frontend at the
  // console, and it counts for its own user id alone.
  EXPECT_TRUE(api.front()->console_frontend(::geteuid()));
  EXPECT_FALSE(api.front()->console_frontend(::geteuid() + 1));

  EXPECT_EQ(clients->publish(settings_change(4), LocalFilter::everyone()), 1u);
  auto next = e2e::read_frame(fd);
  ASSERT_TRUE(next && next->has_event());
  EXPECT_EQ(next->event().sequence(), 2u);
  EXPECT_EQ(next->event().settings_revision(), 4u);

  // The agent's permission flags change: a fresh snapshot with the rows.
  kova_host::service::HubTestAccess::store_holder_permissions(*hub, kova_host::service::AgentPermissions{false, true, std::nullopt});
  // Sent after the flags are stored, so that the snapshot built in reply already contains them.
  kova_host::service::HubTestAccess::notify_permissions_changed(*hub);
  auto fresh = e2e::read_frame(fd);
  ASSERT_TRUE(fresh && fresh->has_event() && fresh->event().has_snapshot());
  EXPECT_EQ(fresh->event().sequence(), 3u);
  // One row for each permission, including the one whose state is unknown. The flags were false,
  // true and unset, so the row at index 1 is the granted one.
  ASSERT_EQ(fresh->event().snapshot().os_permissions_size(), 3u);
  EXPECT_TRUE(fresh->event().snapshot().os_permissions()[1].granted());
  // A console notice on the host change broadcast republishes too.
  (void)kova_host::service::HubTestAccess::host_changes(*hub).send(kova_session::host_event::ConsoleNotice{});
  auto noticed = e2e::read_frame(fd);
  ASSERT_TRUE(noticed && noticed->has_event() && noticed->event().has_snapshot());
  // A republished snapshot takes the next number like any other event, so a client can still find
  // gaps by counting.
  EXPECT_EQ(noticed->event().sequence(), 4u);

  // A settings change through the administrator gate, as the app makes it
  // (this client runs as root here when the tests do; otherwise it is refused).
  lv1::LocalRequest begin;
  begin.set_id(10);
  lv1::UpdateSettings update;
  // Ties the change to the revision the client last saw.
  update.set_expected_revision(settings_cell->revision());
  update.mutable_patch()->set_max_viewers(6);
  begin.mutable_begin_admin()->set_method("update_settings");
  // The digest is taken while the update has no capability in it yet. The token is added later and
  // the change still goes through, so the token cannot be part of what the digest covers.
  begin.mutable_begin_admin()->set_operation_sha256(kova_wire::local::operation_digest(update));
  ASSERT_TRUE(e2e::send_request(fd, begin));
  auto challenge = e2e::read_frame(fd);
  ASSERT_TRUE(challenge && challenge->has_response() && challenge->response().has_admin_challenge());
  lv1::LocalRequest finish;
  finish.set_id(11);
  // No proof is attached, so this succeeds for root and is refused for other users. That is why
  // the test takes two paths from here.
  finish.mutable_finish_admin()->set_nonce(challenge->response().admin_challenge().nonce());
  ASSERT_TRUE(e2e::send_request(fd, finish));
  auto capability = e2e::read_frame(fd);
  ASSERT_TRUE(capability && capability->has_response());
  if (::geteuid() == 0) {
    ASSERT_TRUE(capability->response().has_admin_capability());
    // The capability is good for this one update. Changing another field after the digest was
    // taken would make the two disagree.
    update.set_admin_capability(capability->response().admin_capability().token());
    lv1::LocalRequest change;
    change.set_id(12);
    change.set_update_settings(update);
    ASSERT_TRUE(e2e::send_request(fd, change));
    // The event and the answer, in either order.
    bool answered = false;
    // Two flags rather than a count, so that two events or two answers would not pass as one of
    // each.
    bool announced = false;
    for (int i = 0; i < 2; ++i) {
      auto frame = e2e::read_frame(fd);
      ASSERT_TRUE(frame);
      if (frame->has_response()) {
        // The answer and the event must name the same new revision, so that a client can match the
        // announcement to its own change.
        EXPECT_EQ(frame->response().mutation().state_revision(), 2u);
        answered = true;
      } else {
        EXPECT_EQ(frame->event().settings_revision(), 2u);
        announced = true;
      }
    }
    EXPECT_TRUE(answered && announced);
    // Read back from the file, which shows that the change was saved and not just applied in
    // memory.
    EXPECT_EQ(kova_host::settings::load_settings(dir.path() / "host.toml")->max_viewers, 6u);
  } else {
    EXPECT_EQ(capability->response().error().text().code(), "local.error.admin_authorization_failed");
  }

  // Stopping removes the socket file; the admitted client is served on.
  api.stop();
  EXPECT_FALSE(std::filesystem::exists(options.local_api));
  // With the socket file gone there is nothing to connect to, so new clients are turned away while
  // the open connection goes on below.
  EXPECT_LT(e2e::connect_to(options.local_api), 0);
  lv1::LocalRequest again;
  again.set_id(3);
  again.mutable_get_snapshot();
  ASSERT_TRUE(e2e::send_request(fd, again));
  auto still = e2e::read_frame(fd);
  ASSERT_TRUE(still && still->has_response());
  EXPECT_EQ(still->response().id(), 3u);
  ::close(fd);
}

TEST(DaemonLocalApi, WithoutASocketTheDaemonRunsOnWithoutLocalApi) {
  kova_host::testing::TempDir dir;
  auto rt = kova_rt::testing::make_runtime(2);
  kova_host_macos::Platform platform;
  // Nobody is signed here, since no client ever connects in this test.
  platform.code_signing = std::make_shared<kova_test::FakeCodeSigning>();
  kova_host::RunOptions options;
  // A folder that cannot be made (a file stands in its place): the missing
  // run folder itself is made.
  std::ofstream(dir.path() / "file") << "x";
  // The parent of the socket path is an ordinary file, so creating the folder must fail, and with
  // it the socket.
  options.local_api = dir.path() / "file" / "control.sock";
  const auto trust = kova_host::testing::load_default_trust(rt->clock());
  ASSERT_TRUE(trust);
  // The constructor has to return normally although it has no socket. An exception here would fail
  // the test, just as it would take the daemon down with it.
  LocalApi api(rt->executor(), options, api_inputs(dir, {}, *trust, *rt), platform, *rt);
  EXPECT_FALSE(std::filesystem::exists(options.local_api));
}

}  // namespace
