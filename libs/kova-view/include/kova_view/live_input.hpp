// A person's input for the host, as a viewer window collects it: pointer
// moves, buttons, wheel steps and keys go in from the window's thread, and
// the session's media strand turns them into INPUT datagrams: one input
// batch each, with the newest pointer position, the events not yet
// acknowledged (numbered within the input epoch, sent again until the host's
// input acknowledgement covers them) and the full set of held keys and
// buttons.
//
// Positions come in as fractions of the picture shown (0 to 1 across and
// down) and go out in the display layout's pixels, on the display that the
// picture's stream shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kova::v1 {
class DisplayLayout;
class VideoStreamStart;
}  // namespace kova::v1

namespace kova_view {

enum class ScrollUnit : std::uint8_t { Pixel, Line };

class LiveInput {
 public:
  using Clock = std::chrono::steady_clock;
  using Bytes = std::vector<std::uint8_t>;

  LiveInput();
  ~LiveInput();
  LiveInput(const LiveInput&) = delete;
  LiveInput& operator=(const LiveInput&) = delete;

  // From the window, any thread.
  void pointer(double fx, double fy);
  // 0 primary, 1 secondary, 2 middle, 3 and 4 further buttons; at the last
  // pointer position.
  void button(std::uint32_t button, bool down);
  // Positive dy scrolls up (the wheel turned away from the person), positive
  // dx to the left; at the last pointer position.
  void scroll(float dx, float dy, ScrollUnit unit);
  // A key as a USB HID usage (page in the upper 16 bits).
  void key(std::uint32_t usage, bool down, bool repeat = false);
  // Releases every key the host was told is down (the window lets go of the
  // keyboard, or loses the focus).
  void release_keys();
  // The picture shown comes from this stream.
  void show_stream(std::uint8_t stream);
  // The person is done: the session may end.
  void finish();
  bool finished() const;

  // From the session's media strand.
  void on_layout(const kova::v1::DisplayLayout& layout);
  void on_stream_start(const kova::v1::VideoStreamStart& start);
  // A new input epoch (SessionReady, or an InputReset of the host): the
  // numbering starts again and what was not acknowledged is dropped.
  void on_epoch(std::uint32_t epoch);
  // A datagram of the host; input acknowledgements are read, the rest ignored.
  void on_datagram(std::span<const std::uint8_t> datagram);
  // The next INPUT datagram to send at `now`, when there is something new or
  // something to send again.
  std::optional<Bytes> poll(Clock::time_point now);

  // Events numbered and sent, and how many the host acknowledged.
  struct Counts {
    std::uint64_t events = 0;
    std::uint64_t acknowledged = 0;
    std::uint64_t datagrams = 0;
  };
  Counts counts() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kova_view
