// The log filter is read from the environment: any bytes must parse or be
// refused without a crash, and a parsed filter must answer queries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kova_rt/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const auto filter = kova_rt::log::Filter::from_env_value(value.c_str());
  (void)filter.enabled("kova_net::attempt", kova_rt::log::Level::Debug);
  (void)filter.max_verbosity();
  return 0;
}
