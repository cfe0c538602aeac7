// The web sign-in callback URL: nothing may crash; a success carries the
// state's first value and a non-empty token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova_host_kit/account/web_callback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova_host_kit::account;
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto items = query_items(url);
  if (items.size() > size + 1) std::abort();  // one item per "&" at most
  const auto result = result_from(url, "state", "nonce");
  if (result) {
    if (result->identity_token.empty() || query_value("state", items) != "state") std::abort();
  }
  return 0;
}
