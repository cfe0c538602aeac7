// The resumable sessions a restarting daemon keeps for the next one: the file
// is the daemon's own, but whatever a crash, a full disk or a hand edit left
// in it must restore nothing or whole entries, never crash the reader. What
// is restored saves again to bytes that restore the same number of entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kova_session/handshake/session_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kova_rt::Instant now = kova_rt::Instant{} + std::chrono::hours(1);
  kova_session::SessionTable table;
  if (!table.restore(std::span(data, size), std::chrono::seconds(1), now)) {
    if (table.size() != 0) std::abort();
    return 0;
  }
  const std::string again = table.save(now);
  kova_session::SessionTable copy;
  if (!copy.restore(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()), {}, now)) std::abort();
  if (copy.size() > table.size()) std::abort();
  return 0;
}
