// The writer of one tiles-mode display stream: takes the stream's screen
// transactions in order, forwards screen resets to the viewer on the control
// stream, and writes each update on a stream of its own (a StreamOpen of kind
// screen update carrying the update's header, then the tile payloads), each
// payload whole, and counted for the flow. The updates are the picture:
// they never wait for the session's bulk pacer, which holds the file
// downloads to what the media's queue leaves them.
//
// A stream that replaces another display stream (a mode switch) asks the
// session for the go-ahead before its first update, so the replaced stream
// keeps the viewer's picture until its successor is about to draw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/screen.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/media/adaptive_display.hpp"
#include "kova_session/control/control_writer.hpp"
#include "kova_session/link/session_link.hpp"
#include "kova_session/media/display_capture.hpp"
#include "kova_session/media/session_media.hpp"

namespace kova_session {

struct ScreenUpdateWriterInputs {
  ScreenUpdateWriterInputs(kova_rt::mpsc::Receiver<TileTransaction> u, OutboundSender o)
      : updates(std::move(u)), outbound(std::move(o)) {}

  kova_rt::mpsc::Receiver<TileTransaction> updates;
  OutboundSender outbound;  // screen resets go here
  DisplayPosts posts;       // go-ahead, mode suggestion, stream end
  std::shared_ptr<SessionLink> link;   // none: updates are dropped
  std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes;  // may be null
  kova_rt::Clock* clock = nullptr;  // the session's; must outlive the writer
  std::optional<AdaptiveDisplayConfig> adaptive;
  std::uint64_t pixels = 0;  // of the stream, for the heavy-update test
  std::shared_ptr<StreamCell> cell;  // why the stream ended; may be null
  std::uint32_t display = 0;
  std::uint8_t stream = 0;
  bool go_ahead = false;  // ask before the first update
};

// Runs until the stream's queue closes, then posts the stream's end with its
// reason. A failed update is dropped (bytes already counted stay counted);
// the writer goes on with the next one.
boost::asio::awaitable<void> screen_update_writer(ScreenUpdateWriterInputs in);

}  // namespace kova_session
