// The share of the link the host's file downloads take: what the screen
// video leaves them, below best effort. Each session's tick reads its media
// flow's pressure (the queue its datagrams met on the way, and when its rate
// control last read congestion) and steers its downloads' pacer with a
// `BulkRate`: unlimited while nothing measures the path, held back while
// the media's queue stands above a few milliseconds, growing again when it
// is gone. The `BulkShare`, one for the daemon, carries each session's
// reading to the others: a session whose own media hears nothing back (its
// viewer reads no datagrams, or it shows no video) yields to the readings
// of the host's other sessions, whose video its downloads may be crowding
// on a link they share.
//
// A session with a fresh reading of its own yields to that one only: it
// measures the session's own path, which its downloads fill, and a queue on
// another viewer's path is no reason to hold them.
//
// Sessions run on strands of their own: a member writes its slot with
// atomics from its session's strand, and reads the others' slots through
// the list of members the share publishes (docs/threading.md).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kova_flow/media_flow.hpp"
#include "kova_rt/clock.hpp"

namespace kova_session {

// How long a reading counts after the feedback it comes from.
inline constexpr kova_rt::Duration kPressureFresh = std::chrono::milliseconds(500);
bool pressure_fresh(const kova_flow::PathPressure& p, kova_rt::Instant now);

class BulkShare {
  struct Slot;

 public:
  // One session's place in the share; it leaves when the member goes.
  class Member {
   public:
    Member(std::shared_ptr<BulkShare> share, std::shared_ptr<Slot> slot);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Publishes the session's own reading (none: it has none) and returns
    // the one its downloads yield to at `now`: its own while fresh, else
    // the others'.
    std::optional<kova_flow::PathPressure> yield_to(const std::optional<kova_flow::PathPressure>& own,
                                                    kova_rt::Instant now);
    // The session's own reading, fresh or not; none: it has none.
    void publish(const std::optional<kova_flow::PathPressure>& own);
    // The other members' readings that are fresh at `now`, as one: the
    // longest queue, the latest overuse and loss cut; none when no other
    // member has a fresh one.
    std::optional<kova_flow::PathPressure> others(kova_rt::Instant now) const;

   private:
    std::shared_ptr<BulkShare> share_;
    std::shared_ptr<Slot> slot_;
  };

  static std::unique_ptr<Member> join(const std::shared_ptr<BulkShare>& share);

 private:
  using Slots = std::vector<std::shared_ptr<Slot>>;
  std::shared_ptr<const Slots> published() const;
  void leave(const Slot* slot);

  mutable std::mutex m_;  // held only to copy or replace the list
  std::shared_ptr<const Slots> slots_ = std::make_shared<const Slots>();
};

// The downloads' rate of one session, stepped on every tick.
class BulkRate {
 public:
  // The queue the media may meet before the downloads yield.
  static constexpr kova_rt::Duration kTarget = std::chrono::milliseconds(10);
  // Bytes per second the downloads keep whatever the queue: they never
  // stall, and the transport always has some of them to measure.
  static constexpr double kFloor = 64 * 1024;
  // Where limits begin for downloads that sent nothing lately.
  static constexpr double kStart = 256 * 1024;

  // How long the link may hold the session's media datagrams unsent before
  // the downloads yield to them: they then fill the connection's own window.
  static constexpr kova_rt::Duration kMediaHeldFor = std::chrono::milliseconds(10);

  // One step at `now`. `pressure` is the reading to yield to (none: nothing
  // measures the path), `admitted` the pacer's running count of the bytes
  // it let through, `rtt` the link's, `media_waiting` whether the link holds
  // media datagrams of the session's that have not left. The pacer's rate
  // in bytes per second.
  std::uint64_t step(kova_rt::Instant now, const std::optional<kova_flow::PathPressure>& pressure,
                     std::uint64_t admitted, kova_rt::Duration rtt, bool media_waiting = false);
  // The rate of the last step; none while unlimited.
  std::optional<double> rate() const { return rate_; }

 private:
  // Bytes per second the downloads took over the last 250 ms.
  double pace(kova_rt::Instant now, std::uint64_t admitted);

  std::optional<double> rate_;
  std::optional<kova_rt::Instant> last_step_;
  std::optional<kova_rt::Instant> last_cut_;
  std::optional<kova_rt::Instant> waiting_since_;  // the media's datagrams, unsent
  double ceiling_ = 0;  // what the downloads took when the queue last rose
  std::optional<double> last_cut_queue_;  // the queue that cut last, seconds
  bool grew_since_cut_ = true;
  std::optional<std::uint64_t> last_admitted_;
  std::deque<std::pair<kova_rt::Instant, std::uint64_t>> window_;
  std::uint64_t window_bytes_ = 0;
};

}  // namespace kova_session
