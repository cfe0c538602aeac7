// A command port that records what it was asked to run and answers as the
// test says (an exit, a signal, or a failure to start).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kova_host_macos/command.hpp"

namespace kova_test {

class FakeCommandPort final : public kova_host_macos::CommandPort {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };

  void set_result(std::expected<kova_host_macos::CommandExit, std::string> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::expected<kova_host_macos::CommandExit, std::string> run(const std::string& program,
                                                               const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{program, args});
    return result_;
  }

 private:
  mutable std::mutex mu_;
  std::expected<kova_host_macos::CommandExit, std::string> result_ = kova_host_macos::CommandExit{};
  std::vector<Call> calls_;
};

}  // namespace kova_test
