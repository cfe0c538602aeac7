#include "quic/datagram_queue.hpp"

#include <algorithm>
#include <utility>

#include "kova_rt/datagram_buffers.hpp"

namespace kova_net::quic::detail {

bool DatagramQueue::push(Bytes&& datagram) {
  if (out_bytes_ + datagram.size() > send_buffer_) return false;
  out_bytes_ += datagram.size();
  out_.push_back(std::move(datagram));
  return true;
}

void DatagramQueue::sent_front() {
  // A probe frame queued before rides in this packet or went before it.
  if (!probe_frame_queued_) datagram_after_probe_ = true;
  ++next_id_;
  out_bytes_ -= out_.front().size();
  kova_rt::recycle_datagram_buffer(std::move(out_.front()));
  out_.pop_front();
  queue_ran_empty_ = out_.empty();
}

void DatagramQueue::drop_front() {
  out_bytes_ -= out_.front().size();
  out_.pop_front();
}

void DatagramQueue::clear_out() {
  out_.clear();
  out_bytes_ = 0;
}

void DatagramQueue::drop_unsent() {
  if (out_.empty()) return;
  clear_out();
  queue_ran_empty_ = true;
}

bool DatagramQueue::received(std::span<const std::uint8_t> datagram) {
  if (in_bytes_ + datagram.size() > receive_buffer_) {
    ++dropped_;
    return false;
  }
  in_.emplace_back(datagram.begin(), datagram.end());
  in_bytes_ += datagram.size();
  return true;
}

std::optional<Bytes> DatagramQueue::take() {
  if (in_.empty()) return std::nullopt;
  Bytes d = std::move(in_.front());
  in_.pop_front();
  in_bytes_ -= d.size();
  return d;
}

DatagramQueue::Decision DatagramQueue::before_datagram(const Flight& f) {
  if (hold_in_flight_ != 0) {
    if (f.in_flight >= hold_in_flight_) return {};
    hold_in_flight_ = 0;
  }
  if (probe_frame_queued_ || f.in_flight == 0) return {true, false};
  if (!f.timer_armed) {
    probe_queued();  // rides with this packet
    return {true, true};
  }
  if (f.in_flight + f.packet >= f.cwnd) {
    // The last packet before the window closes carries the frame; the
    // datagrams wait for the flight to shrink below it.
    probe_queued();
    hold_after_probe_ = true;
    return {false, true};
  }
  return {true, false};
}

bool DatagramQueue::pause_after_last() {
  queue_ran_empty_ = false;
  if (!out_.empty()) return false;
  return !probe_frame_queued_ && datagram_after_probe_;
}

void DatagramQueue::probe_queued() {
  probe_frame_queued_ = true;
  datagram_after_probe_ = false;
}

bool DatagramQueue::after_packet() {
  probe_frame_queued_ = false;
  return std::exchange(hold_after_probe_, false);
}

void StuckWatch::look(const DatagramQueue::Flight& f, bool established, std::uint64_t t) {
  // Acknowledged or lost bytes are progress, however full the window
  // stays: a sender limited by its window is not stuck.
  if (f.in_flight < last_in_flight_) since_ = 0;
  last_in_flight_ = f.in_flight;
  const bool stuck = established && f.in_flight > 0 && f.in_flight >= f.cwnd && !f.timer_armed;
  if (!stuck) {
    since_ = 0;
  } else if (since_ == 0) {
    since_ = t;
  }
}

}  // namespace kova_net::quic::detail
