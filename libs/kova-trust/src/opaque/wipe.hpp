// Wiping the protocol's secret intermediates.
#pragma once

#include <sodium.h>

namespace kova_trust::detail {

// Zeroes a byte container in a way the compiler cannot drop.
template <class T>
void wipe(T& bytes) {
  sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace kova_trust::detail
