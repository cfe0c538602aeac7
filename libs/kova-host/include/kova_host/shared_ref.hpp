// The daemon's services are handed on as `SharedRef`s: shared handles that
// always hold their object (see kova_rt/shared_ref.hpp).
#pragma once

#include "kova_rt/shared_ref.hpp"

namespace kova_host {

template <class T>
using SharedRef = kova_rt::SharedRef<T>;

}  // namespace kova_host
