// The voice service: the host microphone counted over the sessions that use
// it (the agent is told at 0 -> 1 and 1 -> 0), and the relay of its chunks
// into each session's voice feed.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "kova_host/service/hub.hpp"

namespace kova_host::service::voice {

// Changes the microphone user count and sends Microphone when the count
// leaves or reaches 0; false only when that message was not queued. A
// switch-on that was not queued leaves the count as it was. On the hub's
// strand.
bool update_microphone_users(AgentHub& hub, std::uint64_t agent_id, std::uint64_t lease_id, bool on);

// Moves microphone chunks into one session's voice feed, dropping them when
// it is full, until the session drops its receiver or the broadcast closes.
boost::asio::awaitable<void> relay_microphone(kova_rt::broadcast::Receiver<kova_session::AudioBlock> chunks,
                                              kova_rt::mpsc::Sender<kova_session::AudioBlock> feed);

}  // namespace kova_host::service::voice
