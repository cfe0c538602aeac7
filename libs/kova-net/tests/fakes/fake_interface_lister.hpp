// A scripted interface list.
#pragma once

#include "kova_net/host_addrs.hpp"

namespace kova_net::testing {

class FakeInterfaceLister final : public InterfaceLister {
 public:
  std::optional<std::vector<InterfaceEntry>> entries;
  int calls = 0;
  // Hands back a copy, so one script serves repeated calls; it is nullopt until a test sets
  // `entries`.
  std::optional<std::vector<InterfaceEntry>> list() override {
    ++calls;
    return entries;
  }
};

}  // namespace kova_net::testing
