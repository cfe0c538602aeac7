#include "kova_host_kit/host_service.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fake_defaults.hpp"
#include "fake_service_registration.hpp"
#include "fake_tool_runner.hpp"
#include "kova_rt/log.hpp"

namespace kova_host_kit {
namespace {

using platform::ServiceStatus;

constexpr const char* kTool = "/bin/launchctl";
const std::string kPrintService = std::string(kTool) + " print gui/501/io.orvane.kovahost.service";
const std::string kPrintLegacy = std::string(kTool) + " print gui/501/io.orvane.kova.host.app";
const std::string kKickstart = std::string(kTool) + " kickstart -k gui/501/io.orvane.kovahost.service";
const std::string kApp = "/Applications/Orvane Kova Host.app";

struct ServiceFixture : ::testing::Test {
  fakes::Journal journal;
  fakes::FakeToolRunner tools{journal};
  fakes::FakeServiceRegistration registration{journal};
  fakes::FakeDefaults defaults;
  HostService service{{registration, tools, defaults, kTool, "42", kApp}};

  ServiceFixture() {
    tools.script[kPrintService] = 0;   // the job is loaded
    tools.script[kPrintLegacy] = 113;  // the old job is gone
    kova_rt::log::init(*kova_rt::log::Filter::parse("info"));
  }

  // The lines about the service agent, its label and the login item: the
  // legacy removal is checked on its own.
  std::vector<std::string> lines_without_legacy() const {
    std::vector<std::string> out;
    for (const auto& l : journal.lines) {
      if (l.find("kova.host.app") == std::string::npos) out.push_back(l);
    }
    return out;
  }
  void remember(std::string build, std::string path) {
    defaults.values[std::string(kStartedBuildKey)] = std::move(build);
    defaults.values[std::string(kStartedPathKey)] = std::move(path);
  }
};

TEST_F(ServiceFixture, RegistrationDecisionTable) {
  const std::string S = "io.orvane.kovahost.service.plist";
  const std::vector<std::string> kUpToDate = {"status " + S, "run " + kPrintService, "status login item"};
  const std::vector<std::string> kReregistered = {"status " + S, "run " + kPrintService, "unregister " + S,
                                                  "register " + S, "status login item"};
  struct Case {
    const char* name;
    ServiceStatus status;
    std::optional<std::string> build, path;  // stored keys before the launch
    std::expected<int, std::string> print = 0;
    bool register_fails = false;
    std::vector<std::string> expected;
    std::optional<std::string> build_after, path_after;
  };
  const std::vector<Case> cases = {
      {"first launch", ServiceStatus::not_registered, {}, {}, 0, false,
       {"status " + S, "register " + S, "status login item"}, "42", kApp},
      {"job description missing", ServiceStatus::not_found, {}, {}, 0, false,
       {"status " + S, "register " + S, "status login item"}, "42", kApp},
      {"same build, same place, loaded", ServiceStatus::enabled, "42", kApp, 0, false, kUpToDate, "42", kApp},
      {"new build", ServiceStatus::enabled, "41", kApp, 0, false, kReregistered, "42", kApp},
      {"moved", ServiceStatus::enabled, "42", "/Volumes/Kova/Orvane Kova Host.app", 0, false, kReregistered, "42", kApp},
      {"enabled but not loaded", ServiceStatus::enabled, "42", kApp, 113, false, kReregistered, "42", kApp},
      {"launch tool cannot start", ServiceStatus::enabled, "42", kApp, std::unexpected("no such file"), false,
       kReregistered, "42", kApp},
      {"build key missing", ServiceStatus::enabled, {}, kApp, 0, false, kReregistered, "42", kApp},
      {"path key missing", ServiceStatus::enabled, "42", {}, 0, false, kReregistered, "42", kApp},
      {"waiting for approval", ServiceStatus::requires_approval, "41", "/old", 0, false,
       {"status " + S, "open login items", "status login item"}, "41", "/old"},
      {"re-registration fails: kickstart, keys kept", ServiceStatus::enabled, "41", kApp, 0, true,
       {"status " + S, "run " + kPrintService, "unregister " + S, "register " + S, "run " + kKickstart,
        "status login item"},
       "41", kApp},
      {"first registration fails: keys stay absent", ServiceStatus::not_registered, {}, {}, 0, true,
       {"status " + S, "register " + S, "status login item"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.lines.clear();
    defaults.values.clear();
    if (c.build) defaults.values[std::string(kStartedBuildKey)] = *c.build;
    if (c.path) defaults.values[std::string(kStartedPathKey)] = *c.path;
    registration.statuses = {{S, c.status}, {"login item", ServiceStatus::enabled}};
    registration.fail_register.clear();
    if (c.register_fails) registration.fail_register.insert(S);
    tools.script[kPrintService] = c.print;

    service.register_host_service();

    EXPECT_EQ(lines_without_legacy(), c.expected);
    EXPECT_EQ(defaults.string(kStartedBuildKey), c.build_after);
    EXPECT_EQ(defaults.string(kStartedPathKey), c.path_after);
  }
}

TEST_F(ServiceFixture, LogLinesOfReregistrationAndKickstart) {
  registration.statuses["io.orvane.kovahost.service.plist"] = ServiceStatus::enabled;
  remember("41", kApp);
  ::testing::internal::CaptureStderr();
  service.register_host_service();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("registered kova-hostd for build 42"), std::string::npos) << err;

  remember("41", kApp);
  registration.fail_register.insert("io.orvane.kovahost.service.plist");
  tools.script[kKickstart] = std::unexpected("not started");
  ::testing::internal::CaptureStderr();
  service.register_host_service();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("re-registering kova-hostd failed: register refused"), std::string::npos) << err;
  EXPECT_NE(err.find("launchctl failed: not started"), std::string::npos) << err;
  EXPECT_NE(err.find("restarted kova-hostd after an update (status -1)"), std::string::npos) << err;
}

TEST_F(ServiceFixture, LegacyAgentIsRemovedFromBothPlaces) {
  struct Case {
    const char* name;
    ServiceStatus status;
    bool unregister_fails;
    std::expected<int, std::string> print;
    std::vector<std::string> expected;
  };
  const std::string L = "io.orvane.kova.host.app.plist";
  const std::string bootout = "run " + std::string(kTool) + " bootout gui/501/io.orvane.kova.host.app";
  const std::vector<Case> cases = {
      {"registered and loaded", ServiceStatus::enabled, false, 0,
       {"status " + L, "unregister " + L, "run " + kPrintLegacy, bootout}},
      {"waiting for approval, unregister fails, still booted out", ServiceStatus::requires_approval, true, 0,
       {"status " + L, "unregister " + L, "run " + kPrintLegacy, bootout}},
      {"not registered but still loaded", ServiceStatus::not_registered, false, 0,
       {"status " + L, "run " + kPrintLegacy, bootout}},
      {"not found, not loaded", ServiceStatus::not_found, false, 113, {"status " + L, "run " + kPrintLegacy}},
      {"launch tool cannot start: nothing to boot out", ServiceStatus::not_registered, false,
       std::unexpected("gone"), {"status " + L, "run " + kPrintLegacy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.lines.clear();
    registration.statuses[L] = c.status;
    registration.fail_unregister.clear();
    if (c.unregister_fails) registration.fail_unregister.insert(L);
    tools.script[kPrintLegacy] = c.print;
    service.remove_legacy_agent();
    EXPECT_EQ(journal.lines, c.expected);
  }
}

TEST_F(ServiceFixture, LoginItemRegisteredWhenNotEnabledAndFailureOnlyLogged) {
  registration.statuses["io.orvane.kovahost.service.plist"] = ServiceStatus::requires_approval;
  registration.statuses["login item"] = ServiceStatus::requires_approval;
  registration.fail_register.insert("login item");
  ::testing::internal::CaptureStderr();
  service.register_host_service();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(journal.lines.back(), "register login item");
  EXPECT_NE(err.find("login item failed: register refused: login item"), std::string::npos) << err;
}

TEST_F(ServiceFixture, UnregisterWithServiceNotRegisteredStillBootsOutAndClearsKeys) {
  remember("42", kApp);
  registration.statuses["io.orvane.kova.host.app.plist"] = ServiceStatus::enabled;
  registration.fail_unregister.insert("io.orvane.kova.host.app.plist");
  service.unregister_host_services();
  const std::vector<std::string> expected = {
      "status io.orvane.kovahost.service.plist",
      "status io.orvane.kova.host.app.plist",
      "unregister io.orvane.kova.host.app.plist",
      "run " + kPrintService,
      "run " + std::string(kTool) + " bootout gui/501/io.orvane.kovahost.service",
      "run " + kPrintLegacy,
      "unregister login item",
  };
  EXPECT_EQ(journal.lines, expected);
  EXPECT_TRUE(defaults.values.empty());
}

TEST(ControlSocketPath, ChoosesByEnvironmentAndExistingFiles) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("kova-socket-choice-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string user = (dir / "user.sock").string();
  const std::string system = (dir / "system.sock").string();
  auto touch = [](const std::string& p) { std::ofstream(p).put('x'); };

  EXPECT_EQ(control_socket_path({{"KOVA_HOST_SOCKET", "/nowhere/x.sock"}}, user, system), "/nowhere/x.sock");
  EXPECT_EQ(control_socket_path({}, user, system), user);  // neither exists
  touch(system);
  EXPECT_EQ(control_socket_path({}, user, system), system);  // only the system one
  touch(user);
  EXPECT_EQ(control_socket_path({}, user, system), user);  // both: the per-user one
  std::filesystem::remove_all(dir);

  EXPECT_EQ(per_user_control_socket("/home/ada"), "/home/ada/Library/Application Support/Kova Host Dev/run/control.sock");
  EXPECT_EQ(home_folder({{"HOME", "/home/ada"}}), "/home/ada");
  EXPECT_EQ(home_folder({{"HOME", "relative/home"}}), std::nullopt);
  EXPECT_EQ(home_folder({{"HOME", ""}}), std::nullopt);
  EXPECT_EQ(home_folder({}), std::nullopt);
}

}  // namespace
}  // namespace kova_host_kit
