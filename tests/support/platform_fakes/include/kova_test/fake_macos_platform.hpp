// The platform factory of tests: every facility a scripted fake, kept typed
// so the test can script and inspect them, and handed out as the Platform
// the code under test takes.
#pragma once

#include <atomic>
#include <memory>

#include "kova_test/fake_admin_auth.hpp"
#include "kova_test/fake_code_signing.hpp"
#include "kova_test/fake_console.hpp"
#include "kova_test/fake_peer_credentials.hpp"

namespace kova_test {

class FakeQos final : public kova_host_macos::Qos {
 public:
  void raise_user_interactive() override { calls_.fetch_add(1); }
  std::uint64_t calls() const override { return calls_.load(); }

 private:
  std::atomic<std::uint64_t> calls_{0};
};

struct FakeMacosPlatform {
  std::shared_ptr<FakePeerCredentials> peer_credentials = std::make_shared<FakePeerCredentials>();
  std::shared_ptr<FakeCodeSigning> code_signing = std::make_shared<FakeCodeSigning>(peer_credentials);
  std::shared_ptr<FakeConsole> console = std::make_shared<FakeConsole>();
  std::shared_ptr<FakeQos> qos = std::make_shared<FakeQos>();
  std::shared_ptr<FakeAdminAuthorizer> admin = std::make_shared<FakeAdminAuthorizer>();

  kova_host_macos::Platform platform() const {
    return kova_host_macos::Platform{peer_credentials, code_signing, console, qos, admin};
  }
};

}  // namespace kova_test
