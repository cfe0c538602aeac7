// What a folder holds, for tests that check an action wrote nothing else.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace kova_host_kit::fakes {

// Every file and folder below `root`, relative to it.
inline std::set<std::string> entries_below(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out.insert(std::filesystem::relative(e.path(), root).string());
  return out;
}

}  // namespace kova_host_kit::fakes
