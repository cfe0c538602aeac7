#include "kova_session/loop/data_plane.hpp"

#include <algorithm>
#include <utility>

#include "kova_session/loop/session.hpp"

namespace kova_session {

void stamp_datagram(std::vector<std::uint8_t>& d, std::atomic<std::uint16_t>& sequence) {
  if (d.size() < 4 || d[0] == 6 || d[0] == 127) return;
  const std::uint16_t seq = sequence.fetch_add(1, std::memory_order_relaxed);
  d[2] = static_cast<std::uint8_t>(seq >> 8);
  d[3] = static_cast<std::uint8_t>(seq);
}

namespace {

void put_ack_u32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

DataPlane::DataPlane(kova_rt::Clock& clock, std::shared_ptr<SessionLink> link, std::shared_ptr<InputPath> input,
                     std::shared_ptr<FlowController> flow, std::shared_ptr<std::atomic<std::uint16_t>> sequence)
    : clock_(clock),
      link_(std::move(link)),
      input_(std::move(input)),
      flow_(std::move(flow)),
      sequence_(std::move(sequence)) {}

void DataPlane::on_datagram(std::span<const std::uint8_t> d) {
  received_bytes += d.size();
  if (!input_) return;
  const kova_rt::Instant now = clock_.now();
  input_->handle_input_batch(d, input_ack, now);
  flush_input_ack(now);
}

// A datagram refused as busy is kept (it is the one to retry first); any
// other refusal loses it, which the media layer's repair absorbs.
bool DataPlane::send_media(std::vector<std::uint8_t> d) {
  if (!flow_ || !flow_->stamps_datagrams()) stamp_datagram(d, *sequence_);
  auto r = link_->send_datagram(d);
  if (r || r.error() != DatagramSendError::Busy) return true;
  held_datagram = std::move(d);
  return false;
}

void DataPlane::flush_input_ack(kova_rt::Instant now) {
  auto& a = input_ack;
  if (!a.pending || (a.last_sent && now - *a.last_sent < kAckInterval)) return;
  a.pending = false;
  a.last_sent = now;
  std::vector<std::uint8_t> d(18, 0);
  d[0] = 8;
  put_ack_u32(d, 4, a.epoch);
  put_ack_u32(d, 8, a.first);
  put_ack_u32(d, 12, a.second);
  std::uint64_t us = 0;
  if (a.arrival && now >= *a.arrival) {
    us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - *a.arrival).count());
  }
  us = std::min<std::uint64_t>(us, 65'535);
  d[16] = static_cast<std::uint8_t>(us >> 8);
  d[17] = static_cast<std::uint8_t>(us);
  std::vector<std::uint8_t> out = flow_ ? flow_->on_input_ack(std::move(d), now) : std::move(d);
  if (out.empty()) return;
  // An acknowledgement refused as busy waits like any media datagram, but
  // never displaces one already held.
  if (!flow_ || !flow_->stamps_datagrams()) stamp_datagram(out, *sequence_);
  auto r = link_->send_datagram(out);
  if (!r && r.error() == DatagramSendError::Busy && !held_datagram) held_datagram = std::move(out);
}

void DataPlane::flush() {
  const kova_rt::Instant now = clock_.now();
  flush_input_ack(now);
  if (held_datagram) {
    auto d = std::move(*held_datagram);
    held_datagram.reset();
    // Already stamped: sent as it was.
    auto r = link_->send_datagram(d);
    if (!r && r.error() == DatagramSendError::Busy) {
      held_datagram = std::move(d);
      return;
    }
  }
  if (!flow_) return;
  while (auto d = flow_->next_datagram(now)) {
    if (!send_media(std::move(*d))) break;
  }
}

std::optional<kova_rt::Instant> DataPlane::next_deadline() const {
  if (held_datagram || !flow_) return std::nullopt;
  return flow_->next_deadline();
}

boost::asio::awaitable<void> DataPlane::room() {
  if (held_datagram) co_await link_->datagram_room(held_datagram->size());
}

boost::asio::awaitable<LinkFailure> run_datagram_reader(std::shared_ptr<DataPlane> plane) {
  for (;;) {
    auto d = co_await plane->link()->recv_datagram();
    if (!d) co_return d.error();
    plane->on_datagram(*d);
  }
}

}  // namespace kova_session
