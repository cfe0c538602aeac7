// The daemon main and the asynchronous main of kova-hostd.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "kova_host/run_options.hpp"
#include "kova_host_macos/qos.hpp"
#include "kova_rt/runtime.hpp"

namespace kova_hostd {

struct HostdArgs;

// The daemon run's options for a parsed command line: the data directory of
// the mode, the run directory's socket defaults, --dev implying
// --spawn-children.
kova_host::RunOptions run_options(const HostdArgs& args);

// Raises the main thread, builds the runtime (two workers, each raised once
// before it first waits) and runs async_main on it; returns the exit code.
// `qos` is the thread scheduling class of the platform (made by the daemon
// main when null).
std::uint8_t main(std::span<const char* const> argv, std::shared_ptr<kova_host_macos::Qos> qos = nullptr);

// Logger, command line, then the job files or the daemon run; returns the
// exit code (0, 1, or 2 for a usage error).
boost::asio::awaitable<std::uint8_t> async_main(std::span<const char* const> argv, kova_rt::Runtime& rt,
                                                std::shared_ptr<kova_host_macos::Qos> qos);

}  // namespace kova_hostd
