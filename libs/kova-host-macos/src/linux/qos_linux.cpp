// Linux stand-in of the thread scheduling class: Linux has no
// user-interactive class to ask for, so the stand-in only counts the calls.
#include <atomic>

#include "kova_host_macos/platform.hpp"

namespace kova_host_macos {

namespace {

class LinuxQos final : public Qos {
 public:
  // Qos: no scheduling class to set; the count is all there is.
  void raise_user_interactive() override { calls_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t calls() const override { return calls_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> calls_{0};
};

}  // namespace

std::shared_ptr<Qos> make_qos() { return std::make_shared<LinuxQos>(); }

}  // namespace kova_host_macos
