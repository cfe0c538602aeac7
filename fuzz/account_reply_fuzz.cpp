// The account service's answers: nothing may crash, and a decoded sign-in
// answer or account must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova_host_kit/account/account_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova_host_kit::account;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = decode_auth_reply(text)) {
    auto again = decode_auth_reply(encode(*reply));
    if (!again || *again != *reply) std::abort();
  }
  if (auto info = decode_account_info(text)) {
    auto again = decode_account_info(encode(*info));
    if (!again || *again != *info) std::abort();
  }
  (void)decode_error_code(text);
  if (auto date = parse_iso_date(text)) {
    if (parse_iso_date(format_iso_date(*date)) != date) std::abort();
  }
  return 0;
}
