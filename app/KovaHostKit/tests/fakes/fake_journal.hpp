// One ordered record of what the platform fakes were asked to do, shared by
// the fakes of one test so that the order across seams can be checked.
#pragma once

#include <string>
#include <vector>

namespace kova_host_kit::fakes {

struct Journal {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
};

}  // namespace kova_host_kit::fakes
