// The voice service: the relay of the host microphone's chunks into each
// session's voice feed. The hub counts the sessions that use it
// (AgentHub::update_microphone_users).
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "kova_host/service/hub.hpp"

namespace kova_host::service::voice {

// Moves microphone chunks into one session's voice feed, dropping them when
// it is full, until the session drops its receiver or the broadcast closes.
boost::asio::awaitable<void> relay_microphone(kova_rt::broadcast::Receiver<kova_session::AudioBlock> chunks,
                                              kova_rt::mpsc::Sender<kova_session::AudioBlock> feed);

}  // namespace kova_host::service::voice
