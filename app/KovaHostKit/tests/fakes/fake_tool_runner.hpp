// A tool runner that starts nothing: it records each run as
// "run <path> <args...>" and answers from a script keyed by that same text
// (without "run "), else with `default_result`.
#pragma once

#include <map>

#include "fake_journal.hpp"
#include "kova_host_kit/platform/tool_runner.hpp"

namespace kova_host_kit::fakes {

class FakeToolRunner final : public platform::ToolRunner {
 public:
  explicit FakeToolRunner(Journal& journal) : journal_(journal) {}

  std::expected<int, std::string> run(const std::string& path, const std::vector<std::string>& arguments) override {
    std::string line = path;
    for (const auto& a : arguments) line += " " + a;
    journal_.add("run " + line);
    if (auto it = script.find(line); it != script.end()) return it->second;
    return default_result;
  }

  std::map<std::string, std::expected<int, std::string>> script;
  std::expected<int, std::string> default_result = 0;

 private:
  Journal& journal_;
};

}  // namespace kova_host_kit::fakes
