// The local API calls that change the host: settings through the
// administrator gate, the host password, approval decisions and the
// session operations.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_test_util.hpp"
#include "kova_host/local/clients.hpp"
#include "kova_host/local/handler.hpp"
#include "kova_host/local/sessions.hpp"
#include "kova_host/service/state.hpp"
#include "kova_host/settings.hpp"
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

namespace local_calls_test {
namespace {

using namespace kova_host::local;
namespace lv1 = ::kova::local::v1;
using kova_host::service::ConsoleHolder;
using namespace std::chrono_literals;

const std::string kBoot(16, 'b');

LocalPeer peer(std::uint32_t uid, std::int32_t pid = 100) {
  return LocalPeer{"com.example.app", "TEAM1", uid, pid, 7};
}

std::string error_code_of(const lv1::LocalResponse& r) {
  if (!r.has_error()) return "ok";
  return r.error().text().code().substr(std::string("local.error.").size());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LocalCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    service->console.holder = ConsoleHolder{{"console", 501, 3}, 1, 1};
    settings = std::make_shared<kova_host::settings::SettingsCell>(dir.path() / "host.toml",
                                                                   kova_host::settings::Settings{});
    rebuild();
  }
  void rebuild() {
    LocalState s;
    s.service = service;
    s.clients = clients;
    s.settings = settings;
    s.audit = audit;
    s.admin_gate = gate;
    s.approvals = approvals;
    s.sessions = sessions;
    s.kova_sessions = kova_table;
    s.write_password = write_password;
    s.usage_source = usage_source;
    s.usage = usage;
    s.clock = &rt.clock();
    handler = std::make_shared<LocalHandler>(std::move(s));
  }
  lv1::LocalResponse ask(const LocalPeer& p, lv1::LocalRequest request) {
    request.set_id(++next_id);
    auto response = rt.block_on(handler->handle(p, std::move(request)));
    EXPECT_EQ(response.id(), next_id);
    return response;
  }
  // An administrator capability for `method` on the request whose digest is `digest`.
  std::string capability(const LocalPeer& p, std::string_view method, const std::string& digest) {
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
    update.set_admin_capability(capability(peer(0), kova_wire::local::kUpdateSettingsMethod,
                                           kova_wire::local::operation_digest(update)));
    lv1::LocalRequest r;
    r.set_update_settings(std::move(update));
    return ask(peer(0), r);
  }
  lv1::UpdateSettings update_of(lv1::SettingsPatch patch) {
    lv1::UpdateSettings u;
    u.set_expected_revision(settings->revision());
    u.set_patch(std::move(patch));
    return u;
  }
  std::vector<lv1::LocalEvent> events(kova_rt::mpsc::Receiver<lv1::LocalEvent>& rx) {
    std::vector<lv1::LocalEvent> out;
    while (auto e = rx.try_recv()) {
      if (!e->has_snapshot()) out.push_back(std::move(*e));
    }
    return out;
  }

  kova_host::testing::TempDir dir;
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_host::service::ServiceState> service = std::make_shared<kova_host::service::ServiceState>();
  std::shared_ptr<LocalClients> clients = std::make_shared<LocalClients>(kBoot);
  std::shared_ptr<kova_trust::audit::AuditLog> audit =
      std::make_shared<kova_trust::audit::AuditLog>(std::nullopt, &rt.clock());
  std::shared_ptr<kova_host::settings::SettingsCell> settings;
  std::shared_ptr<AdminGate> gate = std::make_shared<AdminGate>(nullptr, rt.clock(), kova_trust::os_random_source());
  std::shared_ptr<kova_trust::approval::ApprovalQueue> approvals;
  std::shared_ptr<kova_session::ViewerSessions> sessions = std::make_shared<kova_session::ViewerSessions>(clients);
  std::shared_ptr<kova_session::KovaSessionTable> kova_table = kova_session::KovaSessionTable::create(
      std::make_shared<kova_session::KeptRegistry>(kova_trust::system_random_source()), rt.clock(),
      std::chrono::seconds(30), kova_trust::system_random_source());
  PasswordWriter write_password;
  std::function<std::optional<UsageFetch>()> usage_source;
  std::shared_ptr<UsageCache> usage = std::make_shared<UsageCache>();
  std::shared_ptr<LocalHandler> handler;
  std::uint64_t next_id = 0;
};

// ---- settings

TEST_F(LocalCalls, SettingsPatchRules) {
  using Patch = std::function<void(lv1::SettingsPatch&)>;
  const std::string key32(32, '\xab');
  const struct {
    const char* what;
    Patch patch;
    const char* answer;
  } cases[] = {
      {"max_viewers 0", [](auto& p) { p.set_max_viewers(0); }, "invalid_setting"},
      {"max_viewers 1", [](auto& p) { p.set_max_viewers(1); }, "ok"},
      {"max_viewers 16", [](auto& p) { p.set_max_viewers(16); }, "ok"},
      {"max_viewers 17", [](auto& p) { p.set_max_viewers(17); }, "invalid_setting"},
      {"access mode 5", [](auto& p) { p.set_access_mode(static_cast<lv1::AccessMode>(5)); }, "invalid_setting"},
      {"wss:// alone",
       [](auto& p) {
         p.set_signal_url("wss://");
         p.set_directory_key(std::string(32, '\x01'));
       },
       "ok"},
      {"ws://",
       [](auto& p) {
         p.set_signal_url("ws://example.net");
         p.set_directory_key(std::string(32, '\x01'));
       },
       "invalid_setting"},
      {"URL without key", [](auto& p) { p.set_signal_url("wss://example.net"); }, "invalid_setting"},
      {"key of 31 bytes",
       [](auto& p) {
         p.set_signal_url("wss://example.net");
         p.set_directory_key(std::string(31, '\x01'));
       },
       "invalid_setting"},
      {"both empty",
       [](auto& p) {
         p.set_signal_url("");
         p.set_directory_key("");
       },
       "ok"},
      {"idle 604800", [](auto& p) { p.set_idle_timeout_s(604'800); }, "ok"},
      {"idle 604801", [](auto& p) { p.set_idle_timeout_s(604'801); }, "invalid_setting"},
      {"keep 2592000", [](auto& p) { p.set_session_keep_s(2'592'000); }, "ok"},
      {"keep 2592001", [](auto& p) { p.set_session_keep_s(2'592'001); }, "invalid_setting"},
      {"port 65536", [](auto& p) { p.set_listen_port(65'536); }, "invalid_setting"},
      {"relay 2049 bytes", [](auto& p) { p.set_relay_override(std::string(2049, 'r')); }, "invalid_setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lv1::SettingsPatch patch;
    c.patch(patch);
    const auto before = settings->snapshot();
    auto answer = update_as_root(update_of(patch));
    EXPECT_EQ(error_code_of(answer), c.answer);
    if (std::string(c.answer) == "ok") {
      ASSERT_TRUE(answer.has_mutation());
      EXPECT_EQ(answer.mutation().state_revision(), before.revision + 1);
      EXPECT_EQ(settings->revision(), before.revision + 1);
      // What was written reads back as what runs.
      auto read = kova_host::settings::load_settings(dir.path() / "host.toml");
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, settings->settings());
    } else {
      EXPECT_EQ(answer.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_BAD_REQUEST);
      EXPECT_EQ(settings->revision(), before.revision);
      EXPECT_EQ(settings->settings(), before.settings);
    }
  }
}

TEST_F(LocalCalls, SettingsAreStoredPushedAndAnnounced) {
  auto everyone = clients->subscribe(peer(502), LocalRole{502, false, false}, {});
  service->tunnel_allow = {"old"};
  lv1::SettingsPatch patch;
  patch.set_signal_url("wss://signal.example.net");
  patch.set_directory_key(std::string(32, '\xab'));
  patch.set_session_keep_s(3600);
  patch.set_allow_console_follow(true);
  patch.set_access_mode(lv1::AccessMode::ACCESS_MODE_UNATTENDED);
  auto answer = update_as_root(update_of(patch));
  ASSERT_TRUE(answer.has_mutation()) << error_code_of(answer);
  EXPECT_FALSE(answer.mutation().requires_service_restart());
  const auto now = settings->settings();
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(now.directory_key, hex);
  EXPECT_EQ(now.access_mode, kova_host::settings::AccessMode::Unattended);
  EXPECT_NE(read_file(dir.path() / "host.toml").find("access_mode = \"unattended\""), std::string::npos);
  // Pushed to the components that keep copies.
  EXPECT_EQ(kova_table->keep(), std::chrono::seconds(3600));
  EXPECT_TRUE(service->allow_console_follow);
  EXPECT_TRUE(service->tunnel_allow.empty());
  auto seen = events(everyone);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].settings_revision(), settings->revision());

  // Only a changed port asks for a restart; no patch still writes and moves the revision.
  lv1::SettingsPatch same_port;
  same_port.set_listen_port(now.listen_port);
  EXPECT_FALSE(update_as_root(update_of(same_port)).mutation().requires_service_restart());
  lv1::SettingsPatch new_port;
  new_port.set_listen_port(now.listen_port + 1);
  EXPECT_TRUE(update_as_root(update_of(new_port)).mutation().requires_service_restart());
  std::filesystem::remove(dir.path() / "host.toml");
  lv1::UpdateSettings bare;
  bare.set_expected_revision(settings->revision());
  const auto revision = settings->revision();
  auto rewritten = update_as_root(bare);
  ASSERT_TRUE(rewritten.has_mutation());
  EXPECT_EQ(rewritten.mutation().state_revision(), revision + 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "host.toml"));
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
  again.set_admin_capability(capability(peer(0), "update_settings", kova_wire::local::operation_digest(again)));
  again.set_expected_revision(99);  // the digest no longer matches: a changed field
  lv1::LocalRequest r;
  r.set_update_settings(again);
  EXPECT_EQ(error_code_of(ask(peer(0), r)), "admin_capability_required");
  again.set_expected_revision(settings->revision());
  r.set_update_settings(again);
  EXPECT_EQ(error_code_of(ask(peer(0), r)), "admin_capability_required");  // gone

  // A write_secret capability does not open update_settings.
  auto guarded = update_of(patch);
  guarded.set_admin_capability(capability(peer(0), "write_secret", kova_wire::local::operation_digest(guarded)));
  r.set_update_settings(guarded);
  EXPECT_EQ(error_code_of(ask(peer(0), r)), "admin_capability_required");

  // An unwritable directory: not saved, file and revision as they were.
  const auto before = settings->revision();
  const auto text = read_file(dir.path() / "host.toml");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  if (::geteuid() != 0) {
    patch.set_max_viewers(2);
    auto refused = update_as_root(update_of(patch));
    EXPECT_EQ(error_code_of(refused), "settings_not_saved");
    EXPECT_EQ(refused.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_BUSY);
    EXPECT_EQ(settings->revision(), before);
    EXPECT_EQ(read_file(dir.path() / "host.toml"), text);
  }
  ::chmod(dir.path().c_str(), 0700);
}

// ---- the host password

TEST_F(LocalCalls, WriteSecretReplacesThePasswordAndLeavesNoCopy) {
  auto store = std::make_unique<kova_trust::MemorySecretStore>();
  const std::vector<std::uint8_t> spki(91, 0x33);
  auto credentials = std::make_shared<kova_trust::HostCredentials>(
      *kova_trust::crypto::Aes256Gcm::create(std::vector<std::uint8_t>(32, 0x55)),
      kova_trust::crypto::account_context(spki), std::move(store), std::nullopt, std::nullopt);
  std::vector<std::uint8_t> handed;
  const std::string* request_secret = nullptr;
  write_password = [&](std::span<const std::uint8_t> secret) -> boost::asio::awaitable<bool> {
    handed.assign(secret.begin(), secret.end());
    co_return kova_trust::write_password_record(*credentials, kova_trust::crypto::ByteView(secret.data(), secret.size()),
                                                kova_trust::system_random_source(), kova_trust::identity_stretch)
        .has_value();
  };
  rebuild();

  const std::string password = "correct horse battery";
  lv1::LocalRequest r;
  r.mutable_write_secret()->set_utf8_secret(password);
  r.mutable_write_secret()->set_expected_revision(1);
  r.mutable_write_secret()->set_admin_capability(
      capability(peer(0), "write_secret", kova_wire::local::operation_digest(r.write_secret())));
  r.set_id(++next_id);
  request_secret = &r.write_secret().utf8_secret();
  auto answer = rt.block_on(handler->write_secret(peer(0), r));
  ASSERT_TRUE(answer.has_mutation()) << error_code_of(answer);
  EXPECT_EQ(answer.mutation().state_revision(), settings->revision());
  EXPECT_EQ(std::string(handed.begin(), handed.end()), password);
  EXPECT_TRUE(request_secret->empty());  // wiped and emptied in the request

  // A viewer logs in with the new password.
  const std::vector<std::uint8_t> pw(password.begin(), password.end());
  const std::vector<std::uint8_t> context(45, 0x44);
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
  other.mutable_write_secret()->set_admin_capability(
      capability(peer(0), "update_settings", kova_wire::local::operation_digest(other.write_secret())));
  other.set_id(++next_id);
  EXPECT_EQ(error_code_of(rt.block_on(handler->write_secret(peer(0), other))), "admin_capability_required");
  EXPECT_TRUE(other.write_secret().utf8_secret().empty());
  write_password = {};
  rebuild();
  other.mutable_write_secret()->set_utf8_secret("another one");
  other.mutable_write_secret()->set_admin_capability(
      capability(peer(0), "write_secret", kova_wire::local::operation_digest(other.write_secret())));
  other.set_id(++next_id);
  auto unavailable = rt.block_on(handler->write_secret(peer(0), other));
  EXPECT_EQ(error_code_of(unavailable), "secret_store_unavailable");
  EXPECT_EQ(unavailable.error().code(), lv1::LocalErrorCode::LOCAL_ERROR_UNSUPPORTED);
  EXPECT_TRUE(other.write_secret().utf8_secret().empty());
}

}  // namespace
}  // namespace local_calls_test
