// The daemon run: prepares the data directory, loads the settings and the
// trust state, then serves until SIGTERM or SIGINT. Returns after an orderly
// stop, or with the first start-up error as it came.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kova_host/run_options.hpp"
#include "kova_host_macos/platform.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/runtime.hpp"

namespace kova_host::runtime {

// `rt` and the platform objects must outlive the run.
boost::asio::awaitable<std::expected<void, RunError>> run(RunOptions options, kova_rt::Runtime& rt,
                                                          kova_host_macos::Platform platform);

// Completes on the first SIGTERM or SIGINT after it starts waiting.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace kova_host::runtime
