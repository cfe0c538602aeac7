// What each local client sees in its snapshot, and the republishing of
// snapshots to every subscriber.
#include <gtest/gtest.h>

#include "kova_host/registration.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_host/local/snapshot.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_host/settings.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/host/viewer_sessions.hpp"
#include "kova_session/kept/kept_registry.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_wire/names.hpp"
#include "kova_trust/approvals/shared_state.hpp"
#include "service/hub_test_access.hpp"

namespace snapshot_test {
namespace {

using namespace kova_host::local;
namespace lv1 = ::kova::local::v1;
using kova_host::service::ConsoleHolder;

// Sixteen equal bytes given to LocalClients; every snapshot must carry them back as its
// daemon_boot_id.
const std::string kBootId(16, 'c');

// The default id and team matter: FrontendListAndTeam puts this id on the frontend list but asks
// for another team.
LocalPeer client(std::uint32_t uid, std::optional<std::string> id = "com.example.app",
                 std::optional<std::string> team = "TEAM1") {
  return LocalPeer{std::move(id), std::move(team), uid, 200, 1};
}

// The context refers to the same objects as the fixture's members, so a console, session or status
// changed through a member shows up in the next snapshot. Replacing a member's pointer does not
// reach the context.
class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    kova_host::settings::Settings s;
    s.access_mode = kova_host::settings::AccessMode::OrgOnly;
    // 64 hex digits, which PublicSettings expects back as 32 bytes of 0xff.
    s.directory_key = std::string(64, 'f');
    settings = std::make_shared<kova_host::settings::SettingsCell>("/nonexistent/host.toml", s);
    device->status = kova_host::DeviceStatus{"123 456 789", true, true, "active"};
    // Built here and not in the member list because it needs the settings cell, which exists only
    // once SetUp has filled in its values.
    context.emplace(snapshot::SnapshotContext{
        .hub = kova_host::SharedRef<kova_host::service::AgentHub>::of(hub),
        .clients = kova_host::SharedRef<LocalClients>::of(clients),
        .settings = kova_host::SharedRef<kova_host::settings::SettingsCell>::of(settings),
        .sessions = kova_host::SharedRef<kova_session::ViewerSessions>::of(sessions),
        .kova_sessions = kova_host::SharedRef<kova_session::KovaSessionTable>::of(kova_session::KovaSessionTable::create(
            std::make_shared<kova_session::KeptRegistry>(kova_trust::system_random_source()), rt.clock(),
            std::chrono::seconds(30), kova_trust::system_random_source())),
        .device_status = kova_host::SharedRef<kova_host::DeviceStatusCell>::of(device),
    });
  }
  // Writes the holder straight into the hub, with no agent or lease exchange. The last number, 9,
  // comes back as the generation of the snapshot's target.
  void set_console(std::optional<std::uint32_t> uid) {
    if (uid) {
      kova_host::service::HubTestAccess::console(*hub).holder = ConsoleHolder{{"console", *uid, 3}, 1, 9};
    } else {
      kova_host::service::HubTestAccess::console(*hub).holder.reset();
    }
    // Needed after clearing as well as after setting, so that the published holder matches the
    // record just changed.
    kova_host::service::HubTestAccess::publish_holder(*hub);
  }
  // Each key is one byte value repeated, starting at `first`. Ranges of different users must not
  // overlap, or two sessions would share a key: WhoSeesWhat uses 0 to 29 for 501 and 100 to 109
  // for 502. Values past 255 would wrap round to 0.
  void list_sessions(std::uint32_t uid, int count, std::uint8_t first) {
    for (int i = 0; i < count; ++i) {
      kova_session::SessionKey key{};
      key.fill(static_cast<std::uint8_t>(first + i));
      kova_session::ViewerSessionEntry entry;
      entry.summary.set_session(std::string(key.begin(), key.end()));
      entry.uid = uid;
      sessions->insert(key, std::move(entry));
    }
  }
  // Works out the peer's view anew on each call, so it follows the current console, unlike a
  // subscription, which starts from the role it was given. The default of no frontends makes the
  // approval UI unavailable even with a console user.
  lv1::LocalSnapshot of(const LocalPeer& peer, std::size_t frontends = 0) {
    return snapshot::build_for_client(*context, snapshot::client_view(*context, peer), frontends);
  }

  // Declared first because the hub's initializer takes a strand from it; members are built in this
  // order and destroyed in reverse.
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_host::service::AgentHub> hub =
      std::make_shared<kova_host::service::AgentHub>(rt.make_strand(), kova_host::SharedRef<kova_host::resources::ResourcesState>::make(), kova_host::service::ConsoleRecords{kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}), nullptr});
  std::shared_ptr<LocalClients> clients = std::make_shared<LocalClients>(kBootId);
  std::shared_ptr<kova_host::settings::SettingsCell> settings;
  // Takes `clients`, so it has to stay below that member.
  std::shared_ptr<kova_session::ViewerSessions> sessions = std::make_shared<kova_session::ViewerSessions>(clients);
  std::shared_ptr<kova_host::DeviceStatusCell> device = std::make_shared<kova_host::DeviceStatusCell>();
  std::optional<snapshot::SnapshotContext> context;
};

// 40 sessions are listed in all. Users get their own 30 or 10, while root would get all 40 and is
// cut to 32. Permission rows and the account status go to root and the console user's frontend; a
// target needs a console user as well.
TEST_F(Snapshots, WhoSeesWhat) {
  list_sessions(501, 30, 0);
  list_sessions(502, 10, 100);
  const struct {
    const char* what;
    std::optional<std::uint32_t> console;
    LocalPeer peer;
    std::size_t sessions;
    std::size_t rows;
    bool console_present;
    std::size_t targets;
    std::string account_status;
  } cases[] = {
      {"no console, plain client", std::nullopt, client(502), 10, 0, false, 0, ""},
      {"no console, root: every session up to 32", std::nullopt, client(0), 32, 3, false, 0, "active"},
      {"console user's client (empty frontend list)", 501, client(501), 30, 3, true, 1, "active"},
      {"another user", 501, client(502), 10, 0, true, 0, ""},
      {"root beside the console user", 501, client(0), 32, 3, true, 1, "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_console(c.console);
    const auto s = of(c.peer, 1);
    EXPECT_EQ(s.daemon_boot_id(), kBootId);
    EXPECT_EQ(s.sessions_size(), c.sessions);
    EXPECT_EQ(s.os_permissions_size(), c.rows);
    EXPECT_EQ(s.status().console_present(), c.console_present);
    // One frontend is passed in for each row, so availability depends on the console alone here.
    EXPECT_EQ(s.status().approval_ui_available(), c.console_present);
    EXPECT_EQ(s.status().kova_id(), "123 456 789");
    EXPECT_EQ(s.status().account_status(), c.account_status);
    EXPECT_EQ(s.targets_size(), c.targets);
    EXPECT_TRUE(s.approvals().empty());
    // Still 1 in every row: changing the holder through the test access does not advance the state
    // revision.
    EXPECT_EQ(s.state_revision(), 1u);
    EXPECT_EQ(s.settings_revision(), 1u);
  }
  set_console(501);
  const auto s = of(client(501));
  EXPECT_FALSE(s.status().approval_ui_available());  // no frontend counted
  ASSERT_EQ(s.targets_size(), 1u);
  EXPECT_EQ(s.targets()[0].id(), std::string(16, '\0'));
  EXPECT_EQ(s.targets()[0].os_user_id(), "501");
  EXPECT_EQ(s.targets()[0].generation(), 9u);
}

// With a frontend list set, being the console user is no longer enough. The first client has the
// listed id but TEAM1, so it is no frontend and loses the permission rows; the same id with TEAM2
// passes.
TEST_F(Snapshots, FrontendListAndTeam) {
  set_console(501);
  kova_host::settings::Settings s = settings->settings();
  s.frontend_ids = {"com.example.app"};
  s.team_id = "TEAM2";
  settings = std::make_shared<kova_host::settings::SettingsCell>("/nonexistent/host.toml", s);
  // The context still refers to the cell from SetUp, so without this line the checks below would
  // run with an empty list.
  context->settings = kova_host::SharedRef<kova_host::settings::SettingsCell>::of(settings);
  EXPECT_FALSE(snapshot::client_view(*context, client(501)).console_frontend);
  EXPECT_TRUE(of(client(501)).os_permissions().empty());
  EXPECT_TRUE(snapshot::client_view(*context, client(501, "com.example.app", "TEAM2")).console_frontend);
}

TEST_F(Snapshots, PermissionRowsInTheirOrder) {
  set_console(501);
  // One value of each kind: granted, denied and not known.
  kova_host::service::HubTestAccess::store_holder_permissions(*hub, kova_host::service::AgentPermissions{true, false, std::nullopt});
  const auto rows = of(client(501)).os_permissions();
  ASSERT_EQ(rows.size(), 3u);
  const std::pair<lv1::OsPermission, const char*> expected[] = {
      {lv1::OsPermission::OS_PERMISSION_SCREEN, "screen"},
      {lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, "accessibility"},
      {lv1::OsPermission::OS_PERMISSION_MICROPHONE, "microphone"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].permission(), expected[i].first);
    // The unknown microphone state is reported as not granted, just like the denied one.
    EXPECT_EQ(rows[i].granted(), i == 0);
    EXPECT_TRUE(rows[i].can_request_here());
    EXPECT_EQ(rows[i].owner_identity(), "io.orvane.kova.host.agent");
    // Only a permission that is missing carries an action; row 1, for example, has the code
    // "host.permission.accessibility".
    EXPECT_EQ(rows[i].has_action(), i != 0);
    if (i != 0) {
      EXPECT_EQ(rows[i].action().code(), std::string("host.permission.") + expected[i].second);
      EXPECT_EQ(rows[i].action().fallback(), expected[i].second);
    }
  }
}

// Read by a plain client with no console user, so these settings need no privilege. SetUp chooses
// only the access mode and the directory key; the purposes and the viewer limit are defaults.
TEST_F(Snapshots, PublicSettings) {
  const auto p = of(client(502)).settings();
  EXPECT_EQ(p.access_mode(), lv1::AccessMode::ACCESS_MODE_ORG_ONLY);
  ASSERT_EQ(p.allowed_purposes_size(), 3u);
  EXPECT_EQ(kova_wire::enum_number(p.allowed_purposes()[0]), 1);
  EXPECT_EQ(kova_wire::enum_number(p.allowed_purposes()[1]), 3);
  EXPECT_EQ(kova_wire::enum_number(p.allowed_purposes()[2]), 5);
  EXPECT_EQ(p.directory_key(), std::string(32, '\xff'));
  EXPECT_EQ(p.max_viewers(), 4u);

  // The text is read two characters at a time. A pair that is no number in a byte's range is
  // skipped and a lone last character is dropped: "zz12" loses "zz" and keeps 0x12, while "+5a0"
  // gives 0x05 and 0xa0 because a plus sign is accepted.
  const struct {
    std::string text;
    std::string bytes;
  } keys[] = {
      {"", ""},
      {"zz12", "\x12"},
      {"+5a0", std::string("\x05\xa0", 2)},
      {"0a1", "\x0a"},
      {"\xc3\xa9" "12", ""},  // one character and "1", then the lone "2"
      {"-1ff", "\xff"},
  };
  for (const auto& k : keys) EXPECT_EQ(snapshot::decode_directory_key(k.text), k.bytes) << k.text;
}

TEST_F(Snapshots, PublishGivesEveryoneTheirOwnAndDropsAFullQueue) {
  set_console(501);
  list_sessions(501, 2, 0);
  list_sessions(502, 1, 50);
  // Subscribed as a plain client while someone else held the console.
  auto frontend = clients->subscribe(client(501), LocalRole{501, false, false}, {});
  auto other = clients->subscribe(client(502), LocalRole{502, false, false}, {});
  auto stalled = clients->subscribe(client(503), LocalRole{503, false, false}, {});
  // With the event queued on subscribing, these leave `stalled` with 64 unread, so the snapshot
  // finds its queue full and the subscriber is dropped. The filter keeps them away from the other
  // two.
  for (int i = 0; i < 63; ++i) {
    lv1::LocalEvent e;
    e.set_settings_revision(1);
    (void)clients->publish(e, LocalFilter::owner_or_root(503));
  }
  (void)frontend.try_recv();
  (void)other.try_recv();
  snapshot::publish(*context);
  EXPECT_EQ(clients->subscribers(), 2u);

  auto mine = frontend.try_recv();
  ASSERT_TRUE(mine && mine->has_snapshot());
  // Sequence numbers run per subscriber: 1 was the event read above, and the 63 sent to 503 do not
  // count here.
  EXPECT_EQ(mine->sequence(), 2u);
  EXPECT_EQ(mine->snapshot().sessions_size(), 2u);
  EXPECT_EQ(mine->snapshot().os_permissions_size(), 3u);  // the view was refreshed
  // All three subscribed as non-frontends, so the views must be refreshed before frontends are
  // counted.
  EXPECT_TRUE(mine->snapshot().status().approval_ui_available());
  auto theirs = other.try_recv();
  ASSERT_TRUE(theirs && theirs->has_snapshot());
  EXPECT_EQ(theirs->snapshot().sessions_size(), 1u);
  EXPECT_TRUE(theirs->snapshot().os_permissions().empty());

  // The refreshed view now filters: approvals reach the console user's frontend.
  lv1::LocalEvent approval;
  // Selects the event's kind; the approval itself stays empty.
  approval.mutable_approval();
  // Under the role given at subscribing this would reach nobody.
  EXPECT_EQ(clients->publish(approval, LocalFilter::frontends_of(501)), 1u);
}

TEST_F(Snapshots, DeviceStatusIsPrivilegedForFrontendsAndRoot) {
  set_console(501);
  auto frontend = clients->subscribe(client(501), LocalRole{501, true, false}, {});
  auto plain = clients->subscribe(client(502), LocalRole{502, false, false}, {});
  auto root = clients->subscribe(client(0), LocalRole{0, false, true}, {});
  // Takes the event queued on subscribing, so that the next one read is the status.
  for (auto* rx : {&frontend, &plain, &root}) (void)rx->try_recv();
  snapshot::publish_device_status(*context);
  for (auto [rx, privileged] : {std::pair{&frontend, true}, {&plain, false}, {&root, true}}) {
    auto e = rx->try_recv();
    ASSERT_TRUE(e && e->has_status());
    EXPECT_EQ(e->status().account_status(), privileged ? "active" : "");
    // The same for all three, the plain client too: only the account status is held back.
    EXPECT_TRUE(e->status().approval_ui_available());
    // Exactly one event each, with no snapshot following the status.
    EXPECT_FALSE(rx->try_recv());
  }
}

}  // namespace
}  // namespace snapshot_test
