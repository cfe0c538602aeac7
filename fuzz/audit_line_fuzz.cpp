// Lines of the audit log as the daemon reads them back at start: the file is
// the daemon's own, but whatever a crash, a full disk or a hand edit left in
// it must be refused line by line, never crash the reader. A line that is
// taken must write back to a line that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova_trust/records/audit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto line = kova_trust::audit::parse_line(text);
  if (line) {
    auto again = kova_trust::audit::parse_line(kova_trust::audit::render_line(*line));
    if (!again || !(*again == *line)) std::abort();
    if (kova_trust::audit::session_bytes(line->session).size() > line->session.size() / 2) std::abort();
  }
  return 0;
}
