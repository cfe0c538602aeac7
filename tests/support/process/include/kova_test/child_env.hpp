// The environment of a program a test starts, made before fork(). Between
// fork() and exec the child of a threaded process may only call what is
// async-signal-safe: setenv() allocates and takes the environment's lock,
// and a lock that another thread held at the fork stays held in the child
// for good, which leaves the child hung before it ever runs the program.
// So the parent builds the whole environment here, and the child hands it
// to execve() or execvpe().
//
//   kova_test::ChildEnv env({{"KOVA_LOG", "info"}}, {"DISPLAY"});
//   if (::fork() == 0) {
//     ::dup2(...);
//     ::execve(path, argv, env.envp());
//     ::_exit(127);
//   }
#pragma once

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kova_test {

class ChildEnv {
 public:
  using Vars = std::map<std::string, std::string>;
  using Names = std::vector<std::string>;

  // This process's environment without `unset` and with `set` over it.
  ChildEnv(const Vars& set, const Names& unset) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string name(entry.substr(0, entry.find('=')));
      if (set.contains(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
      entries_.emplace_back(entry);
    }
    for (const auto& [name, value] : set) entries_.push_back(name + "=" + value);
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  ChildEnv(const ChildEnv&) = delete;
  ChildEnv& operator=(const ChildEnv&) = delete;

  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace kova_test
