// Datagram buffers reused on the thread that lets them go.
//
// The QUIC connection gives each sent datagram's buffer back here once the
// datagram is in a packet, and the media sender builds the next datagram in
// one taken from here, so that a steady stream of datagrams allocates
// nothing. A connection and the session over it share a strand, so a
// buffer usually comes back to the thread that built it. Each thread keeps
// a bounded number of its own; nothing is shared, nothing locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kova_rt {

// An empty buffer with room for at least `capacity` bytes.
[[nodiscard]] std::vector<std::uint8_t> take_datagram_buffer(std::size_t capacity);
// Keeps `buffer` for a later take on this thread, or frees it when the
// thread keeps enough already or it is larger than a datagram.
void recycle_datagram_buffer(std::vector<std::uint8_t>&& buffer);

}  // namespace kova_rt
