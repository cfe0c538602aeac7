// A service registration held in memory. It records "status <job>",
// "register <job>", "unregister <job>" and "open login items"; scripted
// failures make register or unregister fail with a text. Launch commands
// look like the launch tool's: "<verb> gui/<uid>/<label>".
#pragma once

#include <map>
#include <set>

#include "fake_journal.hpp"
#include "kova_host_kit/platform/service_registration.hpp"

namespace kova_host_kit::fakes {

class FakeServiceRegistration final : public platform::ServiceRegistration {
 public:
  explicit FakeServiceRegistration(Journal& journal, std::uint32_t uid = 501) : journal_(journal), uid_(uid) {}

  platform::ServiceStatus status(const platform::ServiceJob& job) override {
    journal_.add("status " + job.description());
    auto it = statuses.find(job.description());
    return it == statuses.end() ? platform::ServiceStatus::not_registered : it->second;
  }
  std::expected<void, std::string> register_job(const platform::ServiceJob& job) override {
    journal_.add("register " + job.description());
    if (fail_register.contains(job.description())) return std::unexpected("register refused: " + job.description());
    statuses[job.description()] = platform::ServiceStatus::enabled;
    return {};
  }
  std::expected<void, std::string> unregister_job(const platform::ServiceJob& job) override {
    journal_.add("unregister " + job.description());
    if (fail_unregister.contains(job.description())) return std::unexpected("unregister refused: " + job.description());
    statuses[job.description()] = platform::ServiceStatus::not_registered;
    return {};
  }
  void open_login_items_settings() override { journal_.add("open login items"); }
  platform::LaunchCommand launch_command(platform::LaunchVerb verb, std::string_view label) const override {
    const char* name = verb == platform::LaunchVerb::print ? "print"
                       : verb == platform::LaunchVerb::bootout ? "bootout"
                                                              : "kickstart";
    if (verb == platform::LaunchVerb::kickstart) return {{name, "-k", platform::service_target(uid_, label)}};
    return {{name, platform::service_target(uid_, label)}};
  }

  // By job description ("<agent>.plist" or "login item"); absent: not registered.
  std::map<std::string, platform::ServiceStatus> statuses;
  std::set<std::string> fail_register;
  std::set<std::string> fail_unregister;

 private:
  Journal& journal_;
  std::uint32_t uid_;
};

}  // namespace kova_host_kit::fakes
