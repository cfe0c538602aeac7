// The receiving side of the QUIC datagram benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kova_bench {

// Counts datagrams at the viewer, and the time of the last, until its
// connection stops. `Conn` is anything with read_datagram(): a QUIC driver
// or a link.
template <class Conn>
boost::asio::awaitable<void> count_datagrams(std::shared_ptr<Conn> d, std::atomic<std::size_t>* got,
                                             std::atomic<std::int64_t>* last_ns) {
  for (;;) {
    auto r = co_await d->read_datagram();
    if (!r) co_return;
    got->fetch_add(1, std::memory_order_relaxed);
    last_ns->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

}  // namespace kova_bench
