// The local API calls that change the host: settings through the
// administrator gate, the host password, approval decisions and the
// session operations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_test_util.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_host/local/handler.hpp"
#include "kova_host/local/sessions.hpp"
#include "kova_host/local/snapshot.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_host/settings.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/kept/kept_registry.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_test/fake_viewer_link.hpp"
#include "kova_trust/approvals/approval_queue.hpp"
#include "kova_trust/credentials/login_guard.hpp"
#include "kova_trust/credentials/password_record.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"
#include "kova_trust/records/audit.hpp"
#include "kova_wire/local/operation_digest.hpp"
#include "kova_trust/approvals/shared_state.hpp"
#include "service/hub_test_access.hpp"

namespace local_calls_test {
namespace {

using namespace kova_host::local;
namespace lv1 = ::kova::local::v1;
using kova_host::service::ConsoleHolder;
using namespace std::chrono_literals;

// The boot id given to LocalClients. An approval decision has to repeat it as daemon_boot_id: the
// case that sends fifteen 'b's instead of sixteen is answered approval_withdrawn.
const std::string kCallsBoot(16, 'b');

// Only the uid tells one caller from another in these tests: 0 is root, 501 the user SetUp puts at
// the console, 502 and 503 other users.
LocalPeer calls_peer(std::uint32_t uid, std::int32_t pid = 100) {
  return LocalPeer{"com.example.app", "TEAM1", uid, pid, 7};
}

// Gives "ok" for a response without an error, so success and refusal can be compared in one table
// column. The prefix is cut by its length and not compared: "local.error.not_your_session" becomes
// "not_your_session". A test that cares about the whole code has to read text().code() itself, as
// SettingsPatchRules does.
std::string error_code_of(const lv1::LocalResponse& r) {
  if (!r.has_error()) return "ok";
  return r.error().text().code().substr(std::string("local.error.").size());
}

// A file that cannot be opened reads as an empty string, so a before-and-after comparison also
// works while there is no file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds one host's worth of state and a handler built over it. Requests run to their end inside
// ask(), and time moves only through rt.advance(), so ages and delays in the tests are exact.
// Tests look at the results from three sides: the response, the events subscribers received, and
// the shared objects themselves.
class LocalCalls : public ::testing::Test {
 protected:
  // Puts uid 501 at the console by writing the hub's holder directly. The holder has to be set
  // before publish_holder, which is what makes the change known; the OS permission test repeats
  // the same pair to take the holder away. rebuild() comes last because the handler needs the
  // settings cell made just above it.
  void SetUp() override {
    kova_host::service::HubTestAccess::console(*hub).holder = ConsoleHolder{{"console", 501, 3}, 1, 1};
    kova_host::service::HubTestAccess::publish_holder(*hub);
    settings = std::make_shared<kova_host::settings::SettingsCell>(dir.path() / "host.toml",
                                                                   kova_host::settings::Settings{});
    rebuild();
  }
  // Makes a new handler from what the members hold at this moment. A test that assigns approvals
  // or one of the function members must call it afterwards, or the old handler goes on with the
  // old value. The hub, clients, settings and session tables are shared and keep their state,
  // while what the handler keeps for itself, such as the last usage answer, starts again.
  void rebuild() {
    LocalState s{
        .hub = kova_host::SharedRef<kova_host::service::AgentHub>::of(hub),
        .clients = kova_host::SharedRef<LocalClients>::of(clients),
        .settings = kova_host::SharedRef<kova_host::settings::SettingsCell>::of(settings),
        .audit = audit,
        .approvals = approvals,
        .sessions = kova_host::SharedRef<kova_session::ViewerSessions>::of(sessions),
        .kova_sessions = kova_host::SharedRef<kova_session::KovaSessionTable>::of(kova_table),
        .clock = rt.clock(),
        .write_password = write_password,
        .usage_source = usage_source,
        .request_os_permission = request_os_permission,
    };
    handler = std::make_shared<LocalHandler>(std::move(s));
  }
  // Takes the request by value, so a caller can send the same one again and each sending gets a
  // fresh id. It also means the handler works on a copy: a test that checks what happens to the
  // request itself has to call the handler directly.
  lv1::LocalResponse ask(const LocalPeer& p, lv1::LocalRequest request) {
    request.set_id(++next_id);
    auto response = rt.block_on(handler->handle(p, std::move(request)));
    // An EXPECT, since ASSERT macros return without a value and cannot be used in a function that
    // returns one.
    EXPECT_EQ(response.id(), next_id);
    return response;
  }
  // An administrator capability for `method` on the request whose digest is `digest`.
  std::string capability(const LocalPeer& p, std::string_view method, const std::string& digest) {
    // Two round trips: begin_admin names the method and the digest and is answered with a nonce,
    // finish_admin gives the nonce back for the token. The second request names neither method nor
    // digest, so the nonce alone ties the token to them.
    lv1::LocalRequest begin;
    begin.mutable_begin_admin()->set_method(std::string(method));
    begin.mutable_begin_admin()->set_operation_sha256(digest);
    auto challenge = ask(p, begin);
    EXPECT_TRUE(challenge.has_admin_challenge());
    lv1::LocalRequest finish;
    finish.mutable_finish_admin()->set_nonce(challenge.admin_challenge().nonce());
    auto cap = ask(p, finish);
    EXPECT_TRUE(cap.has_admin_capability());
    return cap.admin_capability().token();
  }
  // `update` sent with a capability made for it.
  lv1::LocalResponse update_as_root(lv1::UpdateSettings update) {
    // The digest is worked out while the argument is evaluated, before the token is stored, so it
    // covers the update as it stands then. Every other field must be final at this point: one
    // changed later no longer matches the token.
    update.set_admin_capability(capability(calls_peer(0), kova_wire::local::kUpdateSettingsMethod,
                                           kova_wire::local::operation_digest(update)));
    lv1::LocalRequest r;
    r.set_update_settings(std::move(update));
    return ask(calls_peer(0), r);
  }
  // Reads the revision at the moment of the call. Two updates made in a row carry the same
  // revision, and one kept across a save is stale; SettingsRefusals relies on both.
  lv1::UpdateSettings update_of(lv1::SettingsPatch patch) {
    lv1::UpdateSettings u;
    u.set_expected_revision(settings->revision());
    u.set_patch(std::move(patch));
    return u;
  }
  // Drains the receiver without waiting, so each call returns what arrived since the one before.
  // Snapshots are dropped, which lets tests count announcements exactly. Work that runs in a
  // spawned task needs rt.run_until_idle() first, or its events are not there yet.
  std::vector<lv1::LocalEvent> events(kova_rt::mpsc::Receiver<lv1::LocalEvent>& rx) {
    std::vector<lv1::LocalEvent> out;
    while (auto e = rx.try_recv()) {
      if (!e->has_snapshot()) out.push_back(std::move(*e));
    }
    return out;
  }

  kova_host::testing::TempDir dir;
  // Declared ahead of the hub, the audit log and the kova table, whose initialisers take its
  // strand or clock. Members are built in this order and destroyed in reverse, so the runtime
  // outlives them.
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_host::service::AgentHub> hub = std::make_shared<kova_host::service::AgentHub>(rt.make_strand(), kova_host::SharedRef<kova_host::resources::ResourcesState>::make(), kova_host::service::ConsoleRecords{kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}), nullptr});
  std::shared_ptr<LocalClients> clients = std::make_shared<LocalClients>(kCallsBoot);
  std::shared_ptr<kova_trust::audit::AuditLog> audit =
      std::make_shared<kova_trust::audit::AuditLog>(std::nullopt, &rt.clock());
  // Empty until SetUp, which makes it over host.toml in the temporary directory.
  std::shared_ptr<kova_host::settings::SettingsCell> settings;
  // Stays null except in the two approval tests, which create a queue and then call rebuild().
  std::shared_ptr<kova_trust::approval::ApprovalQueue> approvals;
  // Built over the same clients the tests subscribe to, so what happens to a session can be read
  // from those receivers. For that reason clients must stay declared above it.
  std::shared_ptr<kova_session::ViewerSessions> sessions = std::make_shared<kova_session::ViewerSessions>(clients);
  // The 30 s here differ from the 3600 s the settings test saves, so finding 3600 in the table
  // shows that the save reached it.
  std::shared_ptr<kova_session::KovaSessionTable> kova_table = kova_session::KovaSessionTable::create(
      std::make_shared<kova_session::KeptRegistry>(kova_trust::system_random_source()), rt.clock(),
      std::chrono::seconds(30), kova_trust::system_random_source());
  // Left empty, write_secret is answered secret_store_unavailable.
  PasswordWriter write_password;
  // Two levels: the outer function says whether there is anything to ask, and an empty optional
  // becomes not_registered; the UsageFetch inside it does the asking.
  std::function<std::optional<UsageFetch>()> usage_source;
  // Left empty, a request goes to the agent registered for the console holder, and fails when
  // there is none.
  std::function<boost::asio::awaitable<bool>(lv1::OsPermission)> request_os_permission;
  std::shared_ptr<LocalHandler> handler;
  // Raised before use, so the first request has id 1. Tests that call the handler without ask()
  // raise it themselves.
  std::uint64_t next_id = 0;
};

// ---- settings

// Each rule's refusal keeps the code the app looks up and names the setting
// and the rule it breaks, in the text's arguments and after its fallback.
TEST_F(LocalCalls, SettingsPatchRules) {
  using Patch = std::function<void(lv1::SettingsPatch&)>;
  const std::string key32(32, '\xab');
  // The cases run in order against one settings cell, so each saved patch is the starting point of
  // the next. Limits are tested on both sides where a neighbour is given: 16 viewers pass and 17
  // do not; 604,800 s is 7 days of 86,400 s and 2,592,000 s is 30 days, and one second more is
  // refused in both.
  const struct {
    const char* what;
    Patch patch;
    const char* refused;  // the setting named, nullptr: saved
  } cases[] = {
      {"max_viewers 0", [](auto& p) { p.set_max_viewers(0); }, "max_viewers"},
      {"max_viewers 1", [](auto& p) { p.set_max_viewers(1); }, nullptr},
      {"max_viewers 16", [](auto& p) { p.set_max_viewers(16); }, nullptr},
      {"max_viewers 17", [](auto& p) { p.set_max_viewers(17); }, "max_viewers"},
      {"access mode 5", [](auto& p) { p.set_access_mode(static_cast<lv1::AccessMode>(5)); }, "access_mode"},
      {"ws://",
       [](auto& p) {
         // Sent with a key of the right length, so the scheme is the only thing left to refuse.
         p.set_signal_url("ws://example.net");
         p.set_directory_key(std::string(32, '\x01'));
       },
       "signal_url"},
      {"URL without key", [](auto& p) { p.set_signal_url("wss://example.net"); }, "signal_url"},
      {"key without URL", [](auto& p) { p.set_directory_key(std::string(32, '\x01')); }, "directory_key"},
      {"key of 31 bytes",
       [](auto& p) {
         // The URL is a good one here, so the refusal has to name the key, which is one byte short
         // of 32.
         p.set_signal_url("wss://example.net");
         p.set_directory_key(std::string(31, '\x01'));
       },
       "directory_key"},
      {"both empty",
       [](auto& p) {
         // A field set to the empty string still counts as given. The patch therefore changes both
         // halves of the pair together and clears them, unlike the two cases above that leave one
         // half out.
         p.set_signal_url("");
         p.set_directory_key("");
       },
       nullptr},
      {"idle 604800", [](auto& p) { p.set_idle_timeout_s(604'800); }, nullptr},
      {"idle 604801", [](auto& p) { p.set_idle_timeout_s(604'801); }, "idle_timeout_s"},
      {"keep 2592000", [](auto& p) { p.set_session_keep_s(2'592'000); }, nullptr},
      {"keep 2592001", [](auto& p) { p.set_session_keep_s(2'592'001); }, "session_keep_s"},
      {"port 65536", [](auto& p) { p.set_listen_port(65'536); }, "listen_port"},
      {"relay 2049 bytes", [](auto& p) { p.set_relay_override(std::string(2049, 'r')); }, "relay_override"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lv1::SettingsPatch patch;
    c.patch(patch);
    // Revision and settings are taken together before the update, since the refused branch must
    // find both unchanged and the saved branch exactly one revision on.
    const auto before = settings->snapshot();
    auto answer = update_as_root(update_of(patch));
    EXPECT_EQ(error_code_of(answer), c.refused ? "invalid_setting" : "ok");
    if (c.refused == nullptr) {
      ASSERT_TRUE(answer.has_mutation());
      EXPECT_EQ(answer.mutation().state_revision(), before.revision + 1);
      EXPECT_EQ(settings->revision(), before.revision + 1);
      // What was written reads back as what runs.
      auto read = kova_host::settings::load_settings(dir.path() / "host.toml");
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, settings->settings());
    } else {
      ASSERT_TRUE(answer.has_error());
      EXPECT_EQ(answer.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_BAD_REQUEST);
      const auto& text = answer.error().text();
      EXPECT_EQ(text.code(), "local.error.invalid_setting");
      // With exactly two arguments and both names found below, nothing else can have been added.
      ASSERT_EQ(text.args().size(), 2u);
      EXPECT_EQ(text.args().at("setting"), c.refused);
      const std::string reason = text.args().at("reason");
      EXPECT_FALSE(reason.empty());
      EXPECT_EQ(text.fallback(), "invalid setting: " + reason);
      // The label doubles as a condition: only "URL without key" ends this way, so the exact
      // wording of the reason is checked for that case alone. Renaming the label would drop the
      // check silently.
      if (std::string(c.what).ends_with("without key")) {
        EXPECT_EQ(reason, "signal_url and directory_key change together");
      }
      EXPECT_EQ(settings->revision(), before.revision);
      EXPECT_EQ(settings->settings(), before.settings);
    }
  }
}

// A signal_url is saved only when the start can use it; any other is
// refused as the other rules refuse, and changes nothing.
TEST_F(LocalCalls, SignalUrlIsSavedOnlyWhenTheStartCanUseIt) {
  // The ports cover both ends: 1 is accepted, 0 and 99999 are not, the latter being above 65,535.
  // The other refusals are an empty host, with and without a port, a space in the host or after
  // the path, an unclosed bracket, a letter outside ASCII, and the ws scheme.
  const struct {
    const char* url;
    bool saved;
  } cases[] = {
      {"", true},
      {"wss://signal.example.net/v1/signal", true},
      {"wss://signal.example.net:8443/v1", true},
      {"wss://[::1]:9000/x", true},
      {"wss://127.0.0.1:1/x", true},
      {"wss://", false},
      {"wss://host:99999/x", false},
      {"wss://a b/x", false},
      {"wss://[::1/x", false},
      {"wss://h\u00f4st.example/x", false},
      {"wss://:443/x", false},
      {"wss://host:0/x", false},
      {"wss://signal.example.net/v1 ", false},
      {"ws://signal.example.net/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    lv1::SettingsPatch patch;
    patch.set_signal_url(c.url);
    // URL and key have to change together, so without this line each case would be refused by that
    // rule before the URL itself mattered. An empty key is accepted next to a URL that is not
    // empty.
    patch.set_directory_key("");
    const auto before = settings->snapshot();
    // The file's text is compared as well as the settings in memory, so a refused URL that reached
    // the disk would show even if the running settings stayed the same.
    const auto file = read_file(dir.path() / "host.toml");
    const auto answer = update_as_root(update_of(patch));
    if (c.saved) {
      ASSERT_TRUE(answer.has_mutation()) << error_code_of(answer);
      // The URL is kept byte for byte as sent, with no tidying.
      EXPECT_EQ(settings->settings().signal_url, c.url);
      continue;
    }
    EXPECT_EQ(error_code_of(answer), "invalid_setting");
    EXPECT_EQ(answer.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_BAD_REQUEST);
    EXPECT_EQ(settings->revision(), before.revision);
    EXPECT_EQ(settings->settings(), before.settings);
    EXPECT_EQ(read_file(dir.path() / "host.toml"), file);
  }
}

TEST_F(LocalCalls, SettingsAreStoredPushedAndAnnounced) {
  // An ordinary user, with neither role flag set, to show that a settings change is announced
  // beyond root and the console.
  auto everyone = clients->subscribe(calls_peer(502), LocalRole{502, false, false}, {});
  // Put there so that the empty list found after the save can only come from the push: the
  // settings name no tunnels, and the old entry is replaced by that.
  hub->set_tunnel_allow({"old"});
  lv1::SettingsPatch patch;
  patch.set_signal_url("wss://signal.example.net");
  patch.set_directory_key(std::string(32, '\xab'));
  patch.set_session_keep_s(3600);
  patch.set_allow_console_follow(true);
  patch.set_access_mode(lv1::AccessMode::ACCESS_MODE_UNATTENDED);
  auto answer = update_as_root(update_of(patch));
  ASSERT_TRUE(answer.has_mutation()) << error_code_of(answer);
  EXPECT_FALSE(answer.mutation().requires_service_restart());
  // A copy, not a view. Its listen_port is used further down as the port before the later updates.
  const auto now = settings->settings();
  std::string hex;
  // The key goes in as 32 raw bytes and is stored as lower-case hex, 64 characters: each 0xab byte
  // becomes "ab".
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(now.directory_key, hex);
  EXPECT_EQ(now.access_mode, kova_host::settings::AccessMode::Unattended);
  EXPECT_NE(read_file(dir.path() / "host.toml").find("access_mode = \"unattended\""), std::string::npos);
  // Pushed to the components that keep copies.
  EXPECT_EQ(kova_table->keep(), std::chrono::seconds(3600));
  EXPECT_TRUE(hub->console_follow());
  EXPECT_TRUE(hub->tunnel_allow()->empty());
  auto seen = events(everyone);
  // Five fields changed and several components were told, yet subscribers get one event per save.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].settings_revision(), settings->revision());

  // Only a changed port asks for a restart; no patch still writes and moves the revision.
  lv1::SettingsPatch same_port;
  // Sets the port to the value it already has. The answer is no restart, so it is the value that
  // counts and not the presence of the field.
  same_port.set_listen_port(now.listen_port);
  EXPECT_FALSE(update_as_root(update_of(same_port)).mutation().requires_service_restart());
  lv1::SettingsPatch new_port;
  new_port.set_listen_port(now.listen_port + 1);
  EXPECT_TRUE(update_as_root(update_of(new_port)).mutation().requires_service_restart());
  // With the file removed, its existence after the next update proves that an update without a
  // patch writes it anew.
  std::filesystem::remove(dir.path() / "host.toml");
  lv1::UpdateSettings bare;
  bare.set_expected_revision(settings->revision());
  const auto revision = settings->revision();
  auto rewritten = update_as_root(bare);
  ASSERT_TRUE(rewritten.has_mutation());
  EXPECT_EQ(rewritten.mutation().state_revision(), revision + 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "host.toml"));
  // One each for the same port, the new port and the update without a patch. The first save's
  // event was already drained above.
  EXPECT_EQ(events(everyone).size(), 3u);
}

TEST_F(LocalCalls, SettingsRefusals) {
  lv1::SettingsPatch patch;
  patch.set_max_viewers(8);
  // A stale revision: two updates made against one revision, one lands.
  auto first = update_of(patch);
  auto second = update_of(patch);
  EXPECT_TRUE(update_as_root(first).has_mutation());
  auto stale = update_as_root(second);
  EXPECT_EQ(error_code_of(stale), "settings_changed");
  EXPECT_EQ(stale.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_CONFLICT);

  // The capability went with the refused request: sending it again is refused.
  auto again = update_of(patch);
  again.set_admin_capability(capability(calls_peer(0), "update_settings", kova_wire::local::operation_digest(again)));
  again.set_expected_revision(99);  // the digest no longer matches: a changed field
  lv1::LocalRequest r;
  r.set_update_settings(again);
  EXPECT_EQ(error_code_of(ask(calls_peer(0), r)), "admin_capability_required");
  // Back to the value the digest was made for, so message and token match again. What is left to
  // refuse it is that the failed attempt used the token up.
  again.set_expected_revision(settings->revision());
  r.set_update_settings(again);
  EXPECT_EQ(error_code_of(ask(calls_peer(0), r)), "admin_capability_required");  // gone

  // A write_secret capability does not open update_settings.
  auto guarded = update_of(patch);
  // The digest is the right one and only the method differs, so this isolates the method half of
  // the binding.
  guarded.set_admin_capability(capability(calls_peer(0), "write_secret", kova_wire::local::operation_digest(guarded)));
  r.set_update_settings(guarded);
  EXPECT_EQ(error_code_of(ask(calls_peer(0), r)), "admin_capability_required");

  // The file cannot be written (its temporary path is taken by a directory,
  // which stops root too): not saved, file and revision as they were, and
  // the system's reason both in the log and in the answer.
  const auto before = settings->revision();
  const auto text = read_file(dir.path() / "host.toml");
  std::filesystem::create_directory(dir.path() / "host.toml.tmp");
  // Differs from the 8 already saved, so finding 8 afterwards shows the failed save did not change
  // the running settings.
  patch.set_max_viewers(2);
  // The warning must pass the filter before stderr is captured, or the log checks below would find
  // nothing. The default filter is put back afterwards, so later tests do not run with this one.
  kova_rt::log::init(*kova_rt::log::Filter::parse("kova_host::local=warn"));
  ::testing::internal::CaptureStderr();
  auto refused = update_as_root(update_of(patch));
  const std::string log = ::testing::internal::GetCapturedStderr();
  kova_rt::log::init(kova_rt::log::Filter{});
  // Asked of the system instead of written out, since the wording differs between platforms.
  // EISDIR is what opening a directory for writing gives.
  const std::string cause = std::strerror(EISDIR);
  EXPECT_NE(log.find("settings file not written"), std::string::npos) << log;
  EXPECT_NE(log.find(cause), std::string::npos) << log;
  EXPECT_EQ(error_code_of(refused), "settings_not_saved");
  // Busy and not a bad request: the patch was acceptable, and it was the write that failed.
  EXPECT_EQ(refused.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_BUSY);
  EXPECT_EQ(refused.error().text().args().at("error"), cause);
  EXPECT_EQ(refused.error().text().fallback(), "settings not saved: " + cause);
  EXPECT_EQ(settings->revision(), before);
  EXPECT_EQ(settings->settings().max_viewers, 8u);
  EXPECT_EQ(read_file(dir.path() / "host.toml"), text);
}

// ---- the host password

TEST_F(LocalCalls, WriteSecretReplacesThePasswordAndLeavesNoCopy) {
  auto store = std::make_unique<kova_trust::MemorySecretStore>();
  const std::vector<std::uint8_t> spki(91, 0x33);
  auto credentials = std::make_shared<kova_trust::HostCredentials>(
      *kova_trust::crypto::Aes256Gcm::create(std::vector<std::uint8_t>(32, 0x55)),
      kova_trust::crypto::account_context(spki), std::move(store), std::nullopt, std::nullopt);
  // Filled by the writer below. The span it receives is only a view of the secret, so a copy is
  // needed to compare after the call.
  std::vector<std::uint8_t> handed;
  const std::string* request_secret = nullptr;
  // Stands in for the host's password store. It writes the record into the same credentials object
  // that the login further down reads, so that login tests what the handler really handed over. It
  // captures locals by reference, so a handler holding it must not be used once they are gone.
  write_password = [&](std::span<const std::uint8_t> secret) -> boost::asio::awaitable<bool> {
    handed.assign(secret.begin(), secret.end());
    // The stretch function has to be the one client_finish is given below; with two different ones
    // the login would fail although the password is right.
    co_return kova_trust::write_password_record(*credentials, kova_trust::crypto::ByteView(secret.data(), secret.size()),
                                                kova_trust::system_random_source(), kova_trust::identity_stretch)
        .has_value();
  };
  rebuild();

  const std::string password = "correct horse battery";
  lv1::LocalRequest r;
  r.mutable_write_secret()->set_utf8_secret(password);
  r.mutable_write_secret()->set_expected_revision(1);
  // Secret and revision are set first because the digest covers the message as it is now.
  r.mutable_write_secret()->set_admin_capability(
      capability(calls_peer(0), "write_secret", kova_wire::local::operation_digest(r.write_secret())));
  r.set_id(++next_id);
  // Points into r itself. r is neither moved nor copied from here on, so after the call this still
  // shows the field the handler worked on.
  request_secret = &r.write_secret().utf8_secret();
  // Called directly, as ask() would pass a copy and leave this request's secret untouched.
  auto answer = rt.block_on(handler->write_secret(calls_peer(0), r));
  ASSERT_TRUE(answer.has_mutation()) << error_code_of(answer);
  // Writing a password is answered with the current settings revision.
  EXPECT_EQ(answer.mutation().state_revision(), settings->revision());
  EXPECT_EQ(std::string(handed.begin(), handed.end()), password);
  EXPECT_TRUE(request_secret->empty());  // wiped and emptied in the request

  // A viewer logs in with the new password.
  const std::vector<std::uint8_t> pw(password.begin(), password.end());
  // Both sides must be given the same context bytes, or the login does not complete.
  const std::vector<std::uint8_t> context(45, 0x44);
  // A full OPAQUE login in three messages: the client's ke1, the server's ke2 made from the stored
  // record, and the client's ke3, which the server checks. With any other password client_finish
  // would fail, so reaching the last check shows the record belongs to this password.
  auto client = kova_trust::opaque::client_start(pw, kova_trust::system_random_source());
  ASSERT_TRUE(client);
  auto start = kova_trust::opaque_server_login(credentials->opaque_record(kova_trust::AuthMethod::Password),
                                               client->ke1, credentials->account_context(), context);
  ASSERT_TRUE(start);
  auto finished = kova_trust::opaque::client_finish(*client, pw, start->ke2,
                                                    kova_trust::opaque::Identities::of(credentials->account_context()),
                                                    context, kova_trust::identity_stretch);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(kova_trust::opaque_server_finish(start->state, std::vector<std::uint8_t>(finished->ke3.begin(),
                                                                                        finished->ke3.end())));

  // Refusals wipe the secret too: a capability of another request, and no store.
  lv1::LocalRequest other;
  other.mutable_write_secret()->set_utf8_secret("another one");
  // The digest fits this request, but the token is for update_settings.
  other.mutable_write_secret()->set_admin_capability(
      capability(calls_peer(0), "update_settings", kova_wire::local::operation_digest(other.write_secret())));
  other.set_id(++next_id);
  EXPECT_EQ(error_code_of(rt.block_on(handler->write_secret(calls_peer(0), other))), "admin_capability_required");
  EXPECT_TRUE(other.write_secret().utf8_secret().empty());
  write_password = {};
  rebuild();
  // The refused call emptied the field, so the secret has to be put back; otherwise finding it
  // empty at the end would prove nothing.
  other.mutable_write_secret()->set_utf8_secret("another one");
  // Made for the right method this time, so the refusal is about the missing writer and not the
  // capability.
  other.mutable_write_secret()->set_admin_capability(
      capability(calls_peer(0), "write_secret", kova_wire::local::operation_digest(other.write_secret())));
  other.set_id(++next_id);
  auto unavailable = rt.block_on(handler->write_secret(calls_peer(0), other));
  EXPECT_EQ(error_code_of(unavailable), "secret_store_unavailable");
  EXPECT_EQ(unavailable.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_UNSUPPORTED);
  EXPECT_TRUE(other.write_secret().utf8_secret().empty());
}

// ---- session operations

class SessionCalls : public LocalCalls {
 protected:
  // The test's end of one listed session: the queue the session would read its commands from, and
  // a fake link that records how it was closed.
  struct Listed {
    kova_session::SessionKey id{};
    std::optional<kova_rt::mpsc::Receiver<kova_session::SessionCommand>> commands;  // reset: the queue is gone
    std::shared_ptr<kova_test::FakeViewerLink> link;

    // Takes everything queued so far without waiting. Must not be called once commands has been
    // reset, as there is then no receiver to read.
    std::vector<kova_session::SessionCommand> take() {
      std::vector<kova_session::SessionCommand> out;
      while (auto c = commands->try_recv()) out.push_back(std::move(*c));
      return out;
    }
  };
  // Lists a session whose id is the byte b sixteen times, with view and control allowed and files
  // not. Asking for view alone is therefore a narrowing, and asking for files a widening. The
  // caller has to keep the result: dropping it destroys the receiver, and the session then behaves
  // as one whose queue is gone.
  Listed list(std::uint8_t b, std::uint32_t uid, std::string kova = "",
              kova::v1::SessionPurpose purpose = kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP) {
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<kova_session::SessionCommand>();
    Listed listed{{}, std::move(rx), std::make_shared<kova_test::FakeViewerLink>()};
    listed.id.fill(b);
    kova_session::ViewerSessionEntry entry;
    // The same sixteen bytes as the key the entry is filed under. on_session builds its ids in the
    // same way, which is how a request finds the session.
    entry.summary.set_session(std::string(16, static_cast<char>(b)));
    entry.summary.set_kova_session(std::move(kova));
    entry.summary.set_purpose(purpose);
    kova::v1::Permissions p;
    p.set_view(true);
    p.set_control(true);
    entry.summary.set_permissions(p);
    entry.link = listed.link;
    entry.control = std::move(tx);
    entry.uid = uid;
    sessions->insert(listed.id, std::move(entry));
    return listed;
  }
  // Calls set before it returns, which is why the helpers below can pass lambdas that capture
  // their parameters by reference.
  static lv1::LocalRequest on_session(std::uint8_t b, std::function<void(lv1::LocalRequest&, std::string)> set) {
    lv1::LocalRequest r;
    set(r, std::string(16, static_cast<char>(b)));
    return r;
  }
  static lv1::LocalRequest chat(std::uint8_t b, std::string text) {
    return on_session(b, [&](auto& r, std::string id) {
      r.mutable_send_chat()->set_session(id);
      r.mutable_send_chat()->set_text(text);
    });
  }
  static lv1::LocalRequest call(std::uint8_t b, bool start) {
    return on_session(b, [&](auto& r, std::string id) {
      if (start) {
        r.mutable_start_call()->set_session(id);
      } else {
        r.mutable_end_call()->set_session(id);
      }
    });
  }
  // Takes the whole id and not just a byte, so a test can send one of the wrong length.
  static lv1::LocalRequest disconnect(std::string id) {
    lv1::LocalRequest r;
    r.mutable_disconnect()->set_session(std::move(id));
    return r;
  }
  // Sends all three values each time, so a false here is an explicit no and not a field left out.
  static lv1::LocalRequest set_permissions(std::uint8_t b, bool view, bool control, bool files) {
    return on_session(b, [&](auto& r, std::string id) {
      r.mutable_set_permissions()->set_session(id);
      r.mutable_set_permissions()->mutable_requested()->set_view(view);
      r.mutable_set_permissions()->mutable_requested()->set_control(control);
      r.mutable_set_permissions()->mutable_requested()->set_files(files);
    });
  }
};

TEST_F(SessionCalls, OwnershipAndShapeRefusals) {
  auto mine = list(1, 501);
  auto theirs = list(2, 502);
  // Each row passes the checks it is not about. Root passes ownership, so the 15-byte ids fail on
  // their shape alone; uid 502 owns session 2, so its request fails only for adding files. An
  // unknown id gets the same answer as another user's session, even for root. U+3000 is a wide
  // space and counts as blank, so that chat text is empty once trimmed.
  const struct {
    const char* what;
    LocalPeer caller;
    lv1::LocalRequest request;
    const char* answer;
  } cases[] = {
      {"15-byte disconnect, even root", calls_peer(0), disconnect(std::string(15, '\x01')), "session_id_required"},
      {"another user's disconnect", calls_peer(501), disconnect(std::string(16, '\x02')), "not_your_session"},
      {"unknown session", calls_peer(0), disconnect(std::string(16, '\x09')), "not_your_session"},
      {"another user's chat", calls_peer(501), chat(2, "hi"), "not_your_session"},
      {"another user's call", calls_peer(501), call(2, true), "not_your_session"},
      {"only spaces", calls_peer(501), chat(1, "   \u3000 "), "chat_text"},
      {"4097 bytes", calls_peer(501), chat(1, std::string(4097, 'x')), "chat_text"},
      {"adding files, not the frontend", calls_peer(502), set_permissions(2, true, true, true),
       "adding_permissions_needs_the_console_frontend"},
      {"15-byte kova handle", calls_peer(0), on_session(1, [](auto& r, std::string) {
         r.mutable_end_kova_session()->set_handle(std::string(15, 'k'));
       }), "session_handle_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_code_of(ask(c.caller, c.request)), c.answer);
  }
  // No refusal may leave anything behind: neither queue got a command, and both sessions are still
  // listed.
  EXPECT_TRUE(mine.take().empty());
  EXPECT_TRUE(theirs.take().empty());
  EXPECT_EQ(sessions->size(), 2u);
}

TEST_F(SessionCalls, NarrowingAnswersAtOnceAndWideningNeedsTheFrontend) {
  // Owned by a user who is not at the console, to show that narrowing needs ownership and nothing
  // more.
  auto s = list(1, 502);
  auto owner = clients->subscribe(calls_peer(502), LocalRole{502, false, false}, {});
  auto other = clients->subscribe(calls_peer(503), LocalRole{503, false, false}, {});
  ASSERT_TRUE(ask(calls_peer(502), set_permissions(1, true, false, false)).has_mutation());
  auto commands = s.take();
  ASSERT_EQ(commands.size(), 1u);
  // Refers into commands[0]. The vector is assigned again further down, so this must not be read
  // after that.
  const auto& narrowed = std::get<kova_session::CommandSetPermissions>(commands[0]).permissions;
  EXPECT_TRUE(narrowed.view);
  EXPECT_FALSE(narrowed.control);
  auto seen = events(owner);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].has_session_changed());
  EXPECT_TRUE(seen[0].session_changed().permissions().view());
  EXPECT_FALSE(seen[0].session_changed().permissions().control());
  // Uid 503 does not own the session and has no role flag, so it is told nothing.
  EXPECT_TRUE(events(other).empty());

  // The console frontend (uid 501) may widen, root passes the ownership rule but not this one.
  auto console_session = list(3, 501);
  EXPECT_TRUE(ask(calls_peer(501), set_permissions(3, true, true, true)).has_mutation());
  commands = console_session.take();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::get<kova_session::CommandSetPermissions>(commands[0]).permissions.files);
  EXPECT_EQ(error_code_of(ask(calls_peer(0), set_permissions(3, true, true, true))),
            "adding_permissions_needs_the_console_frontend");
  console_session.commands.reset();  // the session's queue is gone
  EXPECT_EQ(error_code_of(ask(calls_peer(501), set_permissions(3, true, true, true))), "session_ended");
}

TEST_F(SessionCalls, ChatIsTrimmedQueuedAndReported) {
  auto s = list(1, 501, std::string(16, 'k'));
  // Root owns no session here, yet is told of the chat.
  auto root = clients->subscribe(calls_peer(0), LocalRole{0, false, true}, {});
  // Has the frontend flag set but a uid that does not own the session. It receives nothing, so the
  // flag alone is not enough.
  auto other = clients->subscribe(calls_peer(502), LocalRole{502, true, false}, {});
  ASSERT_TRUE(ask(calls_peer(501), chat(1, "  hello there \n")).has_mutation());
  auto commands = s.take();
  ASSERT_EQ(commands.size(), 1u);
  // Blanks and the line break go at both ends; the space between the words stays.
  EXPECT_EQ(std::get<kova_session::CommandChat>(commands[0]).text, "hello there");
  auto seen = events(root);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].chat().text(), "hello there");
  EXPECT_FALSE(seen[0].chat().from_viewer());
  EXPECT_EQ(seen[0].chat().kova_session(), std::string(16, 'k'));
  EXPECT_GT(seen[0].chat().unix_ms(), 0);
  EXPECT_TRUE(events(other).empty());

  // A viewer's line of 5,000 bytes is reported cut at a character: 4,095
  // ASCII bytes and a 2-byte character across byte 4,096.
  std::string long_line(4095, 'a');
  // 4,095 + 500 × 2 = 5,095 bytes. The first two-byte character takes bytes 4,096 and 4,097, so a
  // cut after 4,096 would split it, and the text ends at 4,095 instead.
  for (int i = 0; i < 500; ++i) long_line += "\xc3\xa9";
  // Called directly, since a viewer's line does not come in as a local request. The last argument
  // marks it as from the viewer; the host's own chat above was reported with that flag off.
  local_sessions::publish_chat(*sessions, s.id, long_line, true);
  seen = events(root);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].chat().text(), std::string(4095, 'a'));
  EXPECT_TRUE(seen[0].chat().from_viewer());

  s.commands.reset();
  EXPECT_EQ(error_code_of(ask(calls_peer(501), chat(1, "hi"))), "session_ended");
}

TEST_F(SessionCalls, CallsRingTheCompanionFirstAndHangUpEverywhere) {
  const std::string kova(16, 'k');
  auto named = list(1, 501, kova);
  auto companion = list(2, 501, kova, kova::v1::SessionPurpose::SESSION_PURPOSE_COMPANION);
  auto third = list(3, 501, kova);
  auto alone = list(4, 501);
  // The order matters: the companion leads although another session was named, then the named one,
  // then the rest that share its kova session.
  const auto targets = local_sessions::call_targets(*sessions, named.id);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].id, companion.id);
  EXPECT_EQ(targets[1].id, named.id);
  EXPECT_EQ(targets[2].id, third.id);
  // Its kova session is empty, and an empty one groups with nothing, so it is its own only target.
  EXPECT_EQ(local_sessions::call_targets(*sessions, alone.id).size(), 1u);

  ASSERT_TRUE(ask(calls_peer(501), call(1, true)).has_mutation());
  // Starting a call goes to the first target only. Session 1 was named, but the companion rings.
  EXPECT_TRUE(named.take().empty());
  auto rung = companion.take();
  ASSERT_EQ(rung.size(), 1u);
  EXPECT_TRUE(std::get<kova_session::CommandHostVoice>(rung[0]).start);
  // Asked through session 3, yet all three are told to hang up, including the two that never rang.
  ASSERT_TRUE(ask(calls_peer(501), call(3, false)).has_mutation());
  for (auto* l : {&named, &companion, &third}) {
    auto got = l->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(std::get<kova_session::CommandHostVoice>(got[0]).start);
  }
  const auto page = audit->read_page(0, 10, std::nullopt);
  // One record per request, not per session: the hang-up reached three queues and was written down
  // once.
  ASSERT_EQ(page.records.size(), 2u);
  EXPECT_EQ(page.records[0].kind, "session.voice");
  EXPECT_EQ(page.records[0].text_fallback, "host rang the viewer");
  EXPECT_EQ(page.records[1].text_fallback, "host hung up");
  alone.commands.reset();
  EXPECT_EQ(error_code_of(ask(calls_peer(501), call(4, true))), "session_ended");
}

TEST_F(SessionCalls, DisconnectEndsAtTheHost) {
  auto s = list(1, 501);
  auto root = clients->subscribe(calls_peer(0), LocalRole{0, false, true}, {});
  ASSERT_TRUE(ask(calls_peer(501), disconnect(std::string(16, '\x01'))).has_mutation());
  auto commands = s.take();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<kova_session::CommandEnd>(commands[0]));
  // The session leaves the list at once, while its link stays open for a while longer. The test
  // still holds the link, so it can watch the closing.
  EXPECT_EQ(sessions->size(), 0u);
  auto seen = events(root);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].session_removed().session(), std::string(16, '\x01'));
  // The link closes 2 s later, as ended at the host.
  rt.advance(1900ms);
  EXPECT_TRUE(s.link->closes.empty());
  // 1,900 + 100 = 2,000 ms. Checking just before and exactly at that point pins the delay from
  // both sides.
  rt.advance(100ms);
  ASSERT_EQ(s.link->closes.size(), 1u);
  EXPECT_EQ(s.link->closes[0].code, 16u);
  EXPECT_EQ(s.link->closes[0].reason, "ended at the host");

  // A session whose command queue is gone is closed at once.
  auto gone = list(2, 501);
  gone.commands.reset();
  // Sent by root, who may end a session that belongs to another user.
  ASSERT_TRUE(ask(calls_peer(0), disconnect(std::string(16, '\x02'))).has_mutation());
  // No time has been advanced, so the close cannot have come from the delay.
  ASSERT_EQ(gone.link->closes.size(), 1u);
}

TEST_F(SessionCalls, EndKovaSession) {
  kova_session::KovaJoin join;
  join.viewer_name = "Bo";
  join.viewer_identity = std::make_shared<const kova_session::Bytes>(kova_session::Bytes(8, 3));
  join.host_identity = {0, 0, 0, 42};
  join.kova_id.fill(7);
  join.connection.fill(7);
  // Returning true tells the table that the event was taken.
  join.inbox = [](kova_session::JoinedEvent) { return true; };
  join.executor = rt.executor();
  auto joined = kova_table->join(std::move(join));
  ASSERT_TRUE(joined);
  const auto handle = joined->id;
  const std::string handle_bytes(handle.begin(), handle.end());
  lv1::LocalRequest end;
  end.mutable_end_kova_session()->set_handle(handle_bytes);
  EXPECT_EQ(error_code_of(ask(calls_peer(501), end)), "not_your_session");  // no owner recorded
  (void)clients->record_kova_owner(handle, 501);
  EXPECT_EQ(error_code_of(ask(calls_peer(502), end)), "not_your_session");
  ASSERT_TRUE(ask(calls_peer(501), end).has_mutation());
  EXPECT_TRUE(kova_table->list().empty());
  // The two refusals above left no record; only the ending that went through did.
  const auto page = audit->read_page(0, 10, std::nullopt);
  ASSERT_EQ(page.records.size(), 1u);
  EXPECT_EQ(page.records[0].kind, "session.forget");
  EXPECT_EQ(page.records[0].text_fallback, "ended at the host");
  // The owner table still lists it, the kova session is gone.
  EXPECT_EQ(error_code_of(ask(calls_peer(0), end)), "session_ended");
}

// ---- relay usage

TEST_F(LocalCalls, UsageIsCachedForThirtySecondsAndServedStaleAfterAFailure) {
  int fetches = 0;
  bool fail = false;
  // Both lambdas capture the counter and the switch by reference, so the test can see whether a
  // request caused a fetch and can make the next one fail without a new handler.
  usage_source = [&]() -> std::optional<UsageFetch> {
    return UsageFetch([&]() -> boost::asio::awaitable<std::expected<UsageAnswer, std::string>> {
      ++fetches;
      if (fail) co_return std::unexpected(std::string("not connected"));
      UsageAnswer a;
      a.tenant = "account:42";
      a.today_bytes = 1000;
      co_return a;
    });
  };
  rebuild();
  lv1::LocalRequest get;
  get.mutable_get_usage();
  EXPECT_EQ(error_code_of(ask(calls_peer(502), get)), "console_frontend_or_admin_only");
  auto first = ask(calls_peer(501), get);
  ASSERT_TRUE(first.has_usage());
  // Comes from the "account:" at the front of the tenant string.
  EXPECT_EQ(first.usage().tenant(), lv1::UsageTenant::USAGE_TENANT_ACCOUNT);
  EXPECT_EQ(first.usage().today_bytes(), 1000u);
  rt.advance(10s);
  // Asked by root 10 s after the console user's request and answered from the same stored copy:
  // the cache belongs to the handler, not to a caller.
  auto second = ask(calls_peer(0), get);
  EXPECT_EQ(second.usage().age_s(), 10u);
  EXPECT_EQ(fetches, 1);
  // 10 + 290 = 300 s since the fetch, well past the thirty seconds. A new fetch is tried, which
  // makes the count 2, and fails; the old answer is returned with its age counted from the fetch
  // that succeeded.
  rt.advance(290s);
  fail = true;
  auto stale = ask(calls_peer(501), get);
  ASSERT_TRUE(stale.has_usage());
  EXPECT_EQ(stale.usage().age_s(), 300u);
  EXPECT_EQ(fetches, 2);

  rebuild();  // a handler of its own starts with no usage answer
  // The switch is still set to fail, and with no earlier answer to fall back on the failure
  // reaches the caller, who is told to wait 30,000 ms.
  auto unreachable = ask(calls_peer(501), get);
  EXPECT_EQ(error_code_of(unreachable), "kova_server_unreachable");
  EXPECT_EQ(unreachable.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_BUSY);
  EXPECT_EQ(unreachable.error().retry_after_ms(), 30000u);
  usage_source = [] { return std::optional<UsageFetch>(); };
  rebuild();
  EXPECT_EQ(error_code_of(ask(calls_peer(501), get)), "not_registered");
}

// ---- OS permission requests

TEST_F(LocalCalls, OsPermissionRequestsGoToTheConsoleAgent) {
  lv1::LocalRequest r;
  r.mutable_request_os_permission()->set_permission(lv1::OsPermission::OS_PERMISSION_SCREEN);
  EXPECT_EQ(error_code_of(ask(calls_peer(0), r)), "console_user_only");  // root does not stand in here
  // No agent registered for the holder: the handoff fails.
  auto failed = ask(calls_peer(501), r);
  EXPECT_EQ(error_code_of(failed), "os_permission_request_failed");
  EXPECT_EQ(failed.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_UNSUPPORTED);

  std::vector<lv1::OsPermission> asked;
  request_os_permission = [&](lv1::OsPermission p) -> boost::asio::awaitable<bool> {
    asked.push_back(p);
    co_return true;
  };
  rebuild();
  EXPECT_TRUE(ask(calls_peer(501), r).has_mutation());
  EXPECT_EQ(asked, std::vector<lv1::OsPermission>{lv1::OsPermission::OS_PERMISSION_SCREEN});
  // Taken away and published again, as in SetUp, so the handler sees that nobody is at the
  // console.
  kova_host::service::HubTestAccess::console(*hub).holder.reset();
  kova_host::service::HubTestAccess::publish_holder(*hub);
  EXPECT_EQ(error_code_of(ask(calls_peer(501), r)), "console_user_only");  // no holder: nobody is the frontend
}

// ---- approval decisions

class FixedConsole final : public kova_trust::ConsoleProvider {
 public:
  // Neither approval test changes it, so the queue finds uid 501 at the console from start to end.
  std::optional<kova_trust::ConsoleUser> user{kova_trust::ConsoleUser{501, 7}};
  std::optional<kova_trust::ConsoleUser> current() const override { return user; }
};

TEST_F(LocalCalls, ApprovalDecisions) {
  auto console = std::make_shared<FixedConsole>();
  // Starts with no grants, so each request has to be asked about.
  auto grants = std::make_shared<kova_trust::grants::FileGrantStore>(std::nullopt, std::vector<kova_trust::grants::Grant>{},
                                                                      &rt.clock());
  // Subscribed before the first request, so the prompt arrives in this receiver.
  auto frontend = clients->subscribe(calls_peer(501), LocalRole{501, true, false}, {});
  approvals = kova_trust::approval::ApprovalQueue::create(console, grants, clients,
                                                          kova_trust::approval::ApprovalLimits{}, rt.clock());
  rebuild();
  // Starts a request that stays open until it is decided, so it is spawned and joined later;
  // blocking on it here would never return. The key byte fills the viewer key, which makes the two
  // requests come from different viewers. Only view is within the maximum.
  const auto ask_approval = [&](std::uint8_t key) {
    kova_trust::approval::ApprovalRequest r;
    r.label = "Laptop";
    r.viewer_key.assign(91, key);
    r.purpose = 1;
    r.maximum.view = true;
    return rt.spawn(approvals->request(std::move(r)));
  };
  auto first = ask_approval(1);
  rt.run_until_idle();
  rt.advance(10s);  // the queue's spacing between requests
  auto second = ask_approval(2);
  rt.run_until_idle();
  auto shown = events(frontend);
  // Two requests are waiting, but one prompt is shown: the second is held back until the first is
  // decided.
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(shown[0].has_approval());
  const auto head = shown[0].approval();
  // Snapshots: the console frontend sees the shown head only, root none.
  const snapshot::SnapshotContext context{
      .hub = kova_host::SharedRef<kova_host::service::AgentHub>::of(hub),
      .clients = kova_host::SharedRef<LocalClients>::of(clients),
      .settings = kova_host::SharedRef<kova_host::settings::SettingsCell>::of(settings),
      .approvals = approvals,
      .sessions = kova_host::SharedRef<kova_session::ViewerSessions>::of(sessions),
      .kova_sessions = kova_host::SharedRef<kova_session::KovaSessionTable>::of(kova_table),
      .device_status = kova_host::SharedRef<kova_host::DeviceStatusCell>::make(),
  };
  const auto front = snapshot::build_for_client(context, LocalRole{501, true, false}, 1);
  ASSERT_EQ(front.approvals_size(), 1u);
  EXPECT_EQ(front.approvals()[0].request(), head.request());
  EXPECT_TRUE(snapshot::build_for_client(context, LocalRole{0, false, true}, 1).approvals().empty());
  // Copies the identifying fields from the prompt it answers, so changing one of them gives a
  // decision that fits nothing shown. Power is always asked for, to test that the maximum holds.
  const auto decision = [&](const lv1::PendingApproval& p, bool accept, std::string boot = kCallsBoot) {
    lv1::LocalRequest r;
    auto* d = r.mutable_decide_approval();
    d->set_daemon_boot_id(std::move(boot));
    d->set_request(p.request());
    d->set_session(p.session().session());
    d->set_console_epoch(p.console_epoch());
    d->set_accept(accept);
    d->mutable_permissions()->set_view(true);
    d->mutable_permissions()->set_power(true);
    return r;
  };
  auto unknown = head;
  // Everything else in it is right, so the refusal rests on the request id alone.
  unknown.set_request(std::string(32, 'z'));
  EXPECT_EQ(error_code_of(ask(calls_peer(502), decision(head, true))), "not_the_console_frontend");
  EXPECT_EQ(error_code_of(ask(calls_peer(501), decision(head, true, std::string(15, 'b')))), "approval_withdrawn");
  EXPECT_EQ(error_code_of(ask(calls_peer(501), decision(unknown, true))), "approval_withdrawn");
  // Shown 10 s ago already: accepted; power is not within the maximum.
  rt.advance(500ms);
  EXPECT_TRUE(ask(calls_peer(501), decision(head, true)).has_mutation());
  rt.run_until_idle();
  auto outcome = rt.block_on(first.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, kova_trust::approval::ApprovalOutcome::Kind::Accepted);
  EXPECT_TRUE(outcome->granted.view);
  // Granted is what was ticked and also lies within the maximum: view and power were ticked, the
  // maximum holds view, and view is what remains.
  EXPECT_FALSE(outcome->granted.power);
  EXPECT_EQ(error_code_of(ask(calls_peer(501), decision(head, true))), "approval_withdrawn");  // decided once

  // The second prompt is shown now: too early at 0.5 s, a decline at once is fine.
  auto next = events(frontend);
  // Deciding the first request may have brought other events too; only prompts count here.
  std::erase_if(next, [](const lv1::LocalEvent& e) { return !e.has_approval(); });
  ASSERT_EQ(next.size(), 1u);
  const auto second_head = next[0].approval();
  rt.advance(500ms);
  EXPECT_EQ(error_code_of(ask(calls_peer(501), decision(second_head, true))), "approval_too_early");
  // The early accept was refused without closing the prompt, so this decline still finds it open.
  EXPECT_TRUE(ask(calls_peer(501), decision(second_head, false)).has_mutation());
  auto declined = rt.block_on(second.join());
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->kind, kova_trust::approval::ApprovalOutcome::Kind::Denied);
}

TEST_F(LocalCalls, VoiceCallPromptAnsweredAtTheMac) {
  auto console = std::make_shared<FixedConsole>();
  auto grants = std::make_shared<kova_trust::grants::FileGrantStore>(std::nullopt, std::vector<kova_trust::grants::Grant>{},
                                                                      &rt.clock());
  auto frontend = clients->subscribe(calls_peer(501), LocalRole{501, true, false}, {});
  approvals = kova_trust::approval::ApprovalQueue::create(console, grants, clients,
                                                          kova_trust::approval::ApprovalLimits{}, rt.clock());
  rebuild();
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<kova_session::SessionCommand>();
  kova_session::SessionKey session{};
  session.fill(4);
  // Runs the question as a spawned task: it asks through the queue, then writes the answer to the
  // audit log and sends it on tx. The session id is not in the session table, and the decision
  // does not need it there.
  auto prompt = rt.spawn(kova_session::record_call_answer(local_sessions::queue_call_approver(approvals),
                                                          "Laptop \u2014 voice call", session, 501, audit, tx));
  rt.run_until_idle();
  auto shown = events(frontend);
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(shown[0].has_approval());
  EXPECT_EQ(shown[0].approval().session().session(), std::string(16, '\x04'));
  // Past the wait for accepting; the approval test shows that half a second is too early.
  rt.advance(1s);
  lv1::LocalRequest r;
  auto* d = r.mutable_decide_approval();
  d->set_daemon_boot_id(kCallsBoot);
  d->set_request(shown[0].approval().request());
  d->set_session(shown[0].approval().session().session());
  d->set_console_epoch(shown[0].approval().console_epoch());
  d->set_accept(true);
  ASSERT_TRUE(ask(calls_peer(501), r).has_mutation());
  // The decision only wakes the task. It has to run on before the answer is in the queue, since
  // try_recv does not wait.
  rt.run_until_idle();
  auto answer = rx.try_recv();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::get<kova_session::CommandAnswerVoice>(*answer).accept);
  const auto page = audit->read_page(0, 10, std::nullopt);
  ASSERT_EQ(page.records.size(), 1u);
  EXPECT_EQ(page.records[0].text_fallback, "call accepted");
  prompt.abort();
}

}  // namespace
}  // namespace local_calls_test
