// Arbitrary text as a text/uri-list: every path yielded is absolute UTF-8,
// and the lines run out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova_rt/utf8.hpp"
#include "kova_session/files/clip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_session::clip::UriListLines lines(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t yielded = 0;
  while (auto path = lines.next_file_path()) {
    if (path->empty() || path->front() != '/' || !kova_rt::valid_utf8(*path)) std::abort();
    if (++yielded > size) std::abort();
  }
  return 0;
}
