// The signalling URL, "wss://host[:port]/path": the reader of kova_rt (beside
// the runtime, so that the settings and their checks use it too), under the
// names the client uses.
#pragma once

#include "kova_rt/signal_url.hpp"

namespace kova_signal {

using kova_rt::parse_signal_url;
using kova_rt::SignalUrl;

}  // namespace kova_signal
