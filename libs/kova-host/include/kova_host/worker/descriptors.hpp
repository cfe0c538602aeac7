// The daemon's file descriptors, as far as viewers may use them.
//
// A viewer's terminals, tunnels and file transfers each hold descriptors for
// as long as they run, some for a day. Without a limit of their own they can
// take every descriptor under the process's soft limit, and then the local
// API cannot accept the app, a child cannot connect and a settings file
// cannot be replaced. So the last kDescriptorReserve descriptors are kept
// for the daemon's own work: a viewer's operation that would need a new one
// is refused while fewer remain.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace kova_host::descriptors {

// Descriptors kept back from viewers' operations: the local API's clients
// (at most 32), the children's links, the audit log and settings files.
inline constexpr std::size_t kDescriptorReserve = 64;

// What a tunnel leaves free besides the reserve. Tunnels are the one kind
// of operation a viewer can ask for by the hundred at once; this headroom
// keeps a terminal or a file transfer of any viewer possible once tunnels
// have taken all they may.
inline constexpr std::size_t kTunnelHeadroom = 16;

// The refusal a viewer's operation gets while the reserve is all that is left.
inline constexpr std::string_view kDescriptorsLow = "the host is short of file descriptors";

// Descriptors still free under the soft limit; 0 when they cannot be
// counted (which itself means there are none to spare).
std::size_t free_descriptors();

// Descriptors a viewer's operation is about to open, counted from before it
// opens them until it has them (when the process's own count shows them),
// so that a burst of operations cannot pass the reserve together.
class DescriptorClaim {
 public:
  DescriptorClaim(DescriptorClaim&& other) noexcept : count_(std::exchange(other.count_, 0)) {}
  DescriptorClaim& operator=(DescriptorClaim&&) = delete;
  ~DescriptorClaim();

 private:
  friend std::optional<DescriptorClaim> claim_descriptors(std::size_t count, std::size_t keep_free);
  explicit DescriptorClaim(std::size_t count) : count_(count) {}
  std::size_t count_;
};

// A claim of `count` descriptors for a viewer's operation, or none when they
// would leave no more than `keep_free` (at least the reserve) free.
[[nodiscard]] std::optional<DescriptorClaim> claim_descriptors(std::size_t count,
                                                               std::size_t keep_free = kDescriptorReserve);

}  // namespace kova_host::descriptors
