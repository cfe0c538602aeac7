#include "kova_host/worker/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace kova_host::descriptors {

namespace {

// Descriptors claimed and not yet open; the mutex makes a count and a claim
// one step.
std::mutex claims_mutex;
std::size_t claimed_descriptors = 0;

}  // namespace

// The stand-in counts the entries of /proc/self/fd; listing them takes one
// descriptor itself, which is not counted.
std::size_t free_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  if (open > 0) --open;  // the listing's own
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
}

DescriptorClaim::~DescriptorClaim() {
  if (count_ == 0) return;
  std::lock_guard lock(claims_mutex);
  claimed_descriptors -= count_;
}

std::optional<DescriptorClaim> claim_descriptors(std::size_t count, std::size_t keep_free) {
  keep_free = std::max(keep_free, kDescriptorReserve);
  std::lock_guard lock(claims_mutex);
  const std::size_t free = free_descriptors();
  if (free < claimed_descriptors + count + keep_free + 1) return std::nullopt;
  claimed_descriptors += count;
  return DescriptorClaim(count);
}

}  // namespace kova_host::descriptors
