// The task that turns the viewer's control stream into a queue of decoded
// messages. The queue's bound makes the reader stop reading while the session
// is behind, so a fast viewer cannot make the host buffer more than 64
// decoded envelopes and one partly received frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/viewer_message.kova.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_session {

inline constexpr std::size_t kControlQueueCapacity = 64;
// Each read of the control stream asks for at most this much.
inline constexpr std::size_t kControlReadChunk = 16'384;

// One item of the control queue: a decoded message, or the error that ended
// the reader (always its last item).
using ControlItem = std::expected<kova::v1::ViewerMessage, ErrorKind>;
using ControlQueueSender = kova_rt::mpsc::Sender<ControlItem>;
using ControlQueueReceiver = kova_rt::mpsc::Receiver<ControlItem>;

// The bounded queue between the reader and the session; it closes after the
// reader ends at a clean end of stream.
std::pair<ControlQueueSender, ControlQueueReceiver> make_control_queue();

using FrameDecoder = std::function<std::expected<kova::v1::ViewerMessage, ErrorKind>(std::span<const std::uint8_t>)>;

// Reads `stream` until it ends, a frame fails, or the consumer goes away.
// `stream` must outlive the task.
boost::asio::awaitable<void> run_control_reader(ControlRecv& stream, FrameDecoder decode, ControlQueueSender queue);

}  // namespace kova_session
