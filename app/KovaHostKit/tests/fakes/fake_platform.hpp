// Recording fakes of the alert, clipboard and administrator seams: each
// remembers what it was asked and answers from a script.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kova_host_kit/admin_authorizer.hpp"
#include "kova_host_kit/platform/alert.hpp"
#include "kova_host_kit/platform/bundle.hpp"
#include "kova_host_kit/platform/clipboard.hpp"

namespace kova_host_kit::testing {

class FakeAlerts final : public platform::Alerts {
 public:
  // Answers in order; the last button once the script is used up.
  std::deque<std::size_t> answers;
  std::vector<platform::Alert> shown;

  std::size_t run_modal(const platform::Alert& alert) override {
    shown.push_back(alert);
    const std::size_t last = alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
    if (answers.empty()) return last;
    const std::size_t a = answers.front();
    answers.pop_front();
    return a;
  }
};

class FakeClipboard final : public platform::Clipboard {
 public:
  std::optional<std::string> text;  // none: nothing was ever put on it
  int writes = 0;

  void set_text(const std::string& t) override {
    text = t;
    ++writes;
  }
};

class FakeAdminAuthorizer final : public platform::AdminAuthorizing {
 public:
  using Result = std::expected<platform::AdminProof, platform::AdminAuthorizeError>;
  // Answers in order; a 32-byte proof of 0xA5 once the script is used up.
  std::deque<Result> results;
  int prompts = 0;

  QCoro::Task<Result> authorize() override {
    ++prompts;
    if (results.empty()) co_return platform::AdminProof{std::string(32, '\xA5'), nullptr};
    Result r = std::move(results.front());
    results.pop_front();
    co_return r;
  }
};

}  // namespace kova_host_kit::testing

namespace kova_host_kit::testing {

// A package with whatever facts the test gives it.
class FakeBundle final : public platform::Bundle {
 public:
  platform::BundleInfo value;
  const platform::BundleInfo& info() const override { return value; }
};

}  // namespace kova_host_kit::testing
