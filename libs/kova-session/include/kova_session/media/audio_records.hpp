// What the session's audio senders (system audio, the voice call's
// microphone) share on their way into the media flow: the network update of
// an Opus sender from the flow's rate snapshot. The flow's record of an
// encoded packet is kova_audio::audio_record.
#pragma once

#include <optional>

#include "kova_audio/audio_packet.hpp"
#include "kova_audio/audio_sender.hpp"
#include "kova_flow/media_flow.hpp"
#include "kova_flow/rate_snapshot.hpp"

namespace kova_session {

// The audio's share of the flow's target rate.
inline constexpr double kAudioBudgetShare = 0.35;

// Before each chunk is encoded, in this order: the loss peak
// with 35 % of the snapshot's target (bit/s, truncated, never negative) and
// its loss ratio, then the redundancy depth from its longest loss burst
// (absent unless losses are bursty). Nothing without a snapshot.
void apply_rate_snapshot(kova_audio::AudioSender& sender, const std::optional<kova_flow::RateSnapshot>& snapshot);

}  // namespace kova_session
