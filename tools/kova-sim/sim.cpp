/*
 * Plays one scenario in a single loop over a manual clock, so a run takes no real waiting and its
 * seeds fix the random draws. Synthetic frames go into the flow sender, its datagrams pass an
 * optional policer and then a simulated link to the viewer, and the viewer's feedback returns over
 * a second link. A competing sender may share the downward link and its buffer. Counters gathered
 * between samples become one `Sample` every 100 ms, and the functions at the end reduce those
 * samples to single figures.
 */
#include "sim.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "kova_flow/datagram.hpp"
#include "kova_rt/clock.hpp"
#include "kova_test/netsim.hpp"

namespace kova_sim {

namespace netsim = kova_test::netsim;
using kova_flow::FlowSender;
using kova_test::ref_viewer::Viewer;
using std::chrono::microseconds;

namespace {

constexpr std::size_t kDatagram = 1200;
constexpr std::uint8_t kCompetitorKind = 12;  // RESERVED: never the flow's

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }
// The cast truncates to whole clock ticks, so 1.0 / 60 becomes slightly less than a sixtieth of a
// second.
Duration from_secs(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// Frame content follows from the frame number alone, so the viewer's check needs no copy of what
// was sent. The sum wraps modulo 256: frame 2, byte 3 gives 262 + 21 = 283, stored as 27.
std::uint8_t pattern(std::uint32_t frame, std::size_t i) { return static_cast<std::uint8_t>(frame * 131 + i * 7); }

// A window-based sender that grows by one datagram per round trip and halves
// on loss, like TCP Reno; the receiver acknowledges every datagram.
struct Competitor {
  // Counted in datagrams and fractional, since growth after slow start is less than one per
  // acknowledgement.
  double cwnd = 4;
  bool slow_start = true;
  std::uint32_t next = 0;
  // Ordered by sequence, so `begin()` is the oldest datagram still unacknowledged; `on_ack` relies
  // on that to find losses.
  std::map<std::uint32_t, Instant> inflight;
  std::uint32_t recovery = 0;  // losses of datagrams sent before this don't halve again
  std::uint64_t delivered_bytes = 0;
  std::optional<Instant> last_ack;

  // Bytes 4 to 7 carry the sequence in big-endian order, as `seq_of` reads it. `next` is not
  // advanced here; the caller does that after it has recorded the datagram as in flight.
  std::vector<std::uint8_t> datagram() {
    std::vector<std::uint8_t> d(kDatagram, 0);
    d[0] = kCompetitorKind;
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<std::uint8_t>(next >> (24 - 8 * i));
    return d;
  }
  static std::uint32_t seq_of(std::span<const std::uint8_t> d) {
    return (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
  }
  // A sequence no longer in flight, acknowledged twice or already counted as lost, only refreshes
  // `last_ack`; it neither grows the window nor adds delivered bytes.
  void on_ack(std::uint32_t seq, Instant now) {
    last_ack = now;
    if (inflight.erase(seq) == 0) return;
    delivered_bytes += kDatagram;
    bool lost = false;
    // Three later datagrams acknowledged: the older ones are lost.
    while (!inflight.empty() && inflight.begin()->first + 3 < seq) {
      // An acknowledgement of 10 removes 6 and everything older, as 6 + 3 < 10, but keeps 7.
      // Losses below `recovery` leave the map too, so they free window space without halving it
      // again.
      if (inflight.begin()->first >= recovery) lost = true;
      inflight.erase(inflight.begin());
    }
    if (lost) {
      cwnd = std::max(cwnd / 2, 2.0);
      slow_start = false;
      // Everything sent so far is numbered below `next`, so further losses from the same window
      // belong to this halving.
      recovery = next;
    } else {
      // One per acknowledgement doubles the window each round trip. Afterwards a window of 10
      // gains about 0.1 for each of its ten acknowledgements, so roughly one per round trip.
      cwnd += slow_start ? 1 : 1 / cwnd;
    }
  }
  // Restarts the flow after a second without acknowledgements. Otherwise a fully lost window would
  // keep `inflight` at the limit and nothing more could be sent. Setting `last_ack` gives the new
  // datagrams a full second of their own.
  void on_timeout(Instant now) {
    if (inflight.empty() || !last_ack || now - *last_ack < seconds(1)) return;
    inflight.clear();
    cwnd = 2;
    slow_start = false;
    recovery = next;
    last_ack = now;
  }
};

}  // namespace

Result run(const Scenario& sc) {
  kova_rt::ManualClock clock;
  const Instant t0 = clock.now();
  netsim::Network net(clock, sc.seed);
  const auto host_addr = *kova_net::SocketAddr::parse("10.0.0.1:4433");
  const auto viewer_addr = *kova_net::SocketAddr::parse("10.0.0.2:5000");
  auto& host = net.bind(host_addr);
  auto& viewer_ep = net.bind(viewer_addr);

  netsim::LinkParams down;
  down.rate_bps = sc.rate_bps;
  // The buffer is fixed in bytes from the starting rate: 200 ms at 20 Mbit/s is 500,000 bytes.
  // Path changes leave it alone, so after a fall to 5 Mbit/s the same buffer holds 800 ms.
  down.buffer_bytes = static_cast<std::size_t>(secs(sc.buffer) * static_cast<double>(sc.rate_bps) / 8);
  down.delay = sc.delay;
  down.jitter = sc.jitter;
  down.loss = sc.loss;
  down.reorder = sc.reorder;
  netsim::LinkParams up;
  up.delay = sc.delay;
  net.set_link(host_addr, viewer_addr, down);
  net.set_link(viewer_addr, host_addr, up);

  FlowSender flow(kDatagram, t0);
  flow.set_frame_rate(60);
  kova_test::ref_viewer::ViewerConfig vc;
  vc.verify = [](std::uint32_t frame, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] != pattern(frame, i)) return false;
    return true;
  };
  Viewer viewer(t0, vc);
  std::mt19937_64 rng(sc.seed * 7919 + 1);
  std::uniform_real_distribution<double> jitter_size(0.8, 1.2);

  Result res;
  kova_flow::RouteKind route = sc.route;
  std::size_t next_change = 0;

  // Encoder.
  double target = 2'000'000;
  std::uint32_t fps = 60;
  std::uint32_t frame_number = 0;
  // The first frame has nothing to refer to, so it must be a key frame.
  bool want_key = true;
  Instant next_frame = t0;

  // Policer in front of the bottleneck.
  double pol_tokens = 0, pol_burst = 0;
  Instant pol_last = t0;
  // The bucket starts full and holds 20 ms of the policed rate, at least three datagrams: 8 Mbit/s
  // gives 20,000 bytes, and the floor of 3,600 applies below 1.44 Mbit/s.
  if (sc.policer_bps) pol_burst = pol_tokens = std::max(static_cast<double>(*sc.policer_bps) / 8 * 0.02, 3.0 * kDatagram);

  // The flow's datagrams by sequence, for queue delay and loss.
  std::array<Instant, 65536> sent_at{};
  // The index is the 16-bit sequence, so a slot is overwritten after 65,536 datagrams.
  std::array<std::uint16_t, 65536> sent_len{};
  std::uint64_t bin_sent = 0, bin_arrived = 0;
  double bin_queue = 0;

  Competitor comp;
  std::uint64_t comp_bytes_bin = 0;
  std::uint64_t flow_bytes_bin = 0;

  Instant next_stats = t0, next_sample = t0 + milliseconds(100), next_viewer = t0;
  const Instant end = t0 + from_secs(sc.duration);
  std::uint64_t last_detections_hold = 0;
  bool policer_was_active = false;

  // Both flows leave through this one address pair and therefore queue in the same link buffer.
  // The competitor calls it directly and is not policed.
  const auto send_down = [&](std::vector<std::uint8_t>&& bytes, Instant now) {
    kova_net::Transmit t{viewer_addr, bytes};
    (void)host.try_send(std::span<const kova_net::Transmit>(&t, 1));
    (void)now;
  };

  std::array<std::uint8_t, 65536> buf{};
  // Reads one datagram at a time until none is left. The span given to `handle` points into the
  // shared `buf`, so it holds its bytes only until the next read.
  const auto drain = [&](netsim::Endpoint& ep, auto&& handle) {
    for (;;) {
      kova_net::RecvSlot slot{buf, 0, {}, {}};
      auto n = ep.try_recv(std::span<kova_net::RecvSlot>(&slot, 1));
      if (!n || *n == 0) return;
      handle(std::span<const std::uint8_t>(buf.data(), slot.len));
    }
  };

  Instant now = t0;
  // `now` stays fixed during a pass, and the order matters: arrivals update the counters and the
  // controller before the statistics tick, new targets are read before a frame is sized, and a new
  // frame is queued before the sender is polled.
  while (now < end) {
    // Path changes.
    while (next_change < sc.changes.size() && now >= t0 + from_secs(sc.changes[next_change].at)) {
      // The cursor only moves forward, so the changes must be listed in order of time.
      const auto& c = sc.changes[next_change++];
      if (c.rate_bps) down.rate_bps = *c.rate_bps;
      if (c.delay) down.delay = up.delay = *c.delay;
      net.set_link(host_addr, viewer_addr, down);
      net.set_link(viewer_addr, host_addr, up);
      if (c.route) {
        const double before = flow.controller().rate;
        route = *c.route;
        // Makes the statistics tick run in this same pass, which hands the new route to the flow.
        // The -1 marks the rate after the change as pending until that tick fills it in.
        next_stats = now;
        res.route_resets.emplace_back(before, -1);
      }
    }

    // Datagrams that arrived.
    drain(viewer_ep, [&](std::span<const std::uint8_t> d) {
      if (d[0] == kCompetitorKind) {
        // Eight bytes are enough, as they include the kind and the sequence that `on_ack` needs.
        std::vector<std::uint8_t> ack(d.begin(), d.begin() + 8);
        kova_net::Transmit t{host_addr, ack};
        (void)viewer_ep.try_send(std::span<const kova_net::Transmit>(&t, 1));
        comp_bytes_bin += d.size();
        return;
      }
      flow_bytes_bin += d.size();
      const std::uint16_t seq = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
      if (sent_len[seq] == d.size()) {
        // What remains of the trip after the one-way delay and the sending time is queueing, with
        // any jitter included. 1,200 bytes at 20 Mbit/s take 0.48 ms to send.
        const double serial = static_cast<double>(d.size()) * 8 / static_cast<double>(std::max<std::uint64_t>(down.rate_bps, 1));
        const double q = secs(now - sent_at[seq]) - secs(down.delay) - serial;
        bin_queue = std::max(bin_queue, q * 1000);
        ++bin_arrived;
      }
      viewer.on_datagram(d, now);
    });
    drain(host, [&](std::span<const std::uint8_t> d) {
      if (d[0] == kCompetitorKind) {
        comp.on_ack(Competitor::seq_of(d), now);
        return;
      }
      flow.on_datagram(d, now);
    });

    // The session's statistics tick.
    if (now >= next_stats) {
      kova_flow::PathStats st;
      // The round trip is derived from the link: 20 ms each way and a worst queue of 15 ms give 55
      // ms. When a sample is due in the same pass it comes later, so the queue figure has not been
      // reset yet.
      st.rtt = 2 * down.delay + from_secs(std::max(bin_queue, 0.0) / 1000);
      st.sent_bytes = flow.counters().total_sent;
      flow.on_path_stats(route, st, kDatagram, now);
      if (!res.route_resets.empty() && res.route_resets.back().second < 0)
        res.route_resets.back().second = flow.controller().rate;
      next_stats = now + milliseconds(100);
    }

    // Encoder events and frames.
    while (auto e = flow.poll_event()) {
      if (auto* tu = std::get_if<kova_flow::TargetUpdate>(&*e)) {
        target = tu->rate;
        // The frame rate divides both the frame size and the frame interval, so it must not be 0.
        fps = std::max<std::uint32_t>(tu->frame_rate, 1);
      } else if (std::holds_alternative<kova_flow::KeyFrameNeeded>(*e) ||
                 std::holds_alternative<kova_flow::RecoveryNeeded>(*e)) {
        want_key = true;
      }
    }
    if (now >= next_frame) {
      // At 2 Mbit/s and 60 frames per second a frame averages 4,167 bytes, a key frame 12,500,
      // each varied by up to 20 %.
      const double bytes = target / 8 / fps * jitter_size(rng) * (want_key ? 3 : 1);
      const auto n = static_cast<std::size_t>(std::clamp(bytes, 200.0, 4'000'000.0));
      auto payload = std::make_shared<std::vector<std::uint8_t>>(n);
      ++frame_number;
      for (std::size_t i = 0; i < n; ++i) (*payload)[i] = pattern(frame_number, i);
      kova_flow::EncodedFrame f;
      f.payload = payload;
      f.stamp = static_cast<std::uint32_t>(std::chrono::duration_cast<milliseconds>(now - t0).count());
      f.epoch = 1;
      f.frame_number = frame_number;
      f.stream = 0;
      if (want_key) f.flags.bits = kova_flow::FrameFlags::KEY;
      else f.reference = frame_number - 1;
      // Cleared only here, because both the size and the key flag above depend on it.
      want_key = false;
      ++res.frames_offered;
      flow.send_video_frame(std::move(f), now + milliseconds(100));
      next_frame = now + from_secs(1.0 / fps);
    }

    // The viewer's feedback.
    if (now >= next_viewer) {
      for (auto& d : viewer.poll(now)) {
        kova_net::Transmit t{host_addr, d};
        (void)viewer_ep.try_send(std::span<const kova_net::Transmit>(&t, 1));
      }
      // Frames are filed under their capture time, not the time they finished, so the ranges of
      // `on_time_share` select by capture.
      for (auto [stamp, ok] : viewer.take_finished()) res.frames.emplace_back(stamp / 1000.0, ok);
      next_viewer = now + milliseconds(5);
    }

    // The flow's datagrams, through the policer.
    while (auto d = flow.poll_transmit(now, 0)) {
      std::vector<std::uint8_t> bytes = std::move(*d);
      const std::uint16_t seq = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
      sent_at[seq] = now;
      sent_len[seq] = static_cast<std::uint16_t>(bytes.size());
      // Counted ahead of the policer, so a datagram dropped there shows up as loss.
      ++bin_sent;
      if (sc.policer_bps) {
        // Tokens are refilled on demand for the time since the last datagram, 1,000 bytes per
        // millisecond at 8 Mbit/s, and never exceed the burst.
        pol_tokens = std::min(pol_tokens + secs(now - pol_last) * static_cast<double>(*sc.policer_bps) / 8, pol_burst);
        pol_last = now;
        // The drop is silent, and it spends no tokens, so a smaller datagram right after may still
        // pass.
        if (pol_tokens < static_cast<double>(bytes.size())) continue;
        pol_tokens -= static_cast<double>(bytes.size());
      }
      send_down(std::move(bytes), now);
    }

    // The competing flow.
    if (sc.competitor_start && now >= t0 + from_secs(*sc.competitor_start)) {
      // Must precede the sending loop, so that a window cleared by the timeout is refilled in this
      // pass.
      comp.on_timeout(now);
      // A fractional window rounds up: 4.5 allows five datagrams in flight.
      while (static_cast<double>(comp.inflight.size()) < comp.cwnd) {
        comp.inflight.emplace(comp.next, now);
        auto d = comp.datagram();
        ++comp.next;
        send_down(std::move(d), now);
      }
    }

    // Samples every 100 ms.
    if (now >= next_sample) {
      const auto snap = *flow.snapshot();
      Sample s;
      s.t = secs(now - t0);
      s.rate = flow.controller().rate;
      s.target = target;
      s.capacity = static_cast<double>(down.rate_bps);
      s.queue_ms = bin_queue;
      // Sends and arrivals are counted over the same 100 ms but are not the same datagrams.
      // Arrivals sent in the previous interval can outnumber the sends, and the floor turns that
      // into 0.
      s.loss = bin_sent > 0 ? std::max(0.0, 1.0 - static_cast<double>(bin_arrived) / static_cast<double>(bin_sent)) : 0;
      // Bytes per 100 ms to bit/s: 250,000 bytes are 20 Mbit/s.
      s.delivered = static_cast<double>(flow_bytes_bin) * 8 / 0.1;
      s.competitor = static_cast<double>(comp_bytes_bin) * 8 / 0.1;
      s.competitive = snap.competitive;
      const auto& ctl = flow.controller();
      s.acked = ctl.acked_rate().value_or(0);
      s.ctl_queue_ms = secs(ctl.queue_delay) * 1000;
      s.ctl_queue60_ms = secs(ctl.queue_delay60) * 1000;
      s.loss_ratio = ctl.loss_ratio().value_or(0);
      s.detector = static_cast<int>(ctl.detector);
      s.policer = snap.policer_remaining.has_value();
      // Counts only the step from inactive to active, so a hold that spans many samples is one
      // detection.
      if (s.policer && !policer_was_active) ++last_detections_hold;
      policer_was_active = s.policer;
      res.samples.push_back(s);
      bin_sent = bin_arrived = comp_bytes_bin = flow_bytes_bin = 0;
      bin_queue = 0;
      next_sample = now + milliseconds(100);
    }

    // Next event.
    Instant next = std::min({next_frame, next_stats, next_sample, next_viewer, end});
    // A wakeup already due is pushed 50 µs ahead; otherwise it could hold the loop at one instant
    // forever.
    if (auto w = flow.next_wakeup()) next = std::min(next, std::max(*w, now + microseconds(50)));
    if (auto d = clock.next_deadline()) next = std::min(next, std::max(*d, now));
    // The competitor reports no wakeup of its own, so such scenarios step at most 1 ms at a time.
    if (sc.competitor_start) next = std::min(next, now + milliseconds(1));
    if (next > now) clock.advance(next - now);
    else clock.advance(Duration::zero());
    now = clock.now();
  }

  res.viewer = viewer.stats();
  res.frames_skipped = flow.video().counters().skipped_frames;
  res.key_requests = flow.video().counters().key_requests;
  res.retransmitted = flow.counters().retransmitted_shards;
  res.competitive_entries = flow.controller().competitive_entries;
  res.policer_detections = last_detections_hold;
  return res;
}

// Each entry overrides the defaults of `Scenario` and has its own seed, so changing one leaves the
// random draws of the others as they were.
std::vector<Scenario> scenarios() {
  using kova_flow::RouteKind;
  std::vector<Scenario> v;
  {
    Scenario s;
    s.name = "startup";
    s.seed = 11;
    s.duration = 30;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "capacity-drop";
    s.seed = 12;
    s.duration = 40;
    s.changes.push_back({20, 5'000'000, std::nullopt, std::nullopt});
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "random-loss";
    s.seed = 13;
    s.duration = 30;
    s.loss = 0.02;
    s.jitter = milliseconds(2);
    s.reorder = 0.005;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "policer";
    s.seed = 14;
    s.duration = 40;
    s.route = RouteKind::RelayUdp;
    // Well below the link's 20 Mbit/s, so the policer limits the flow before the link does.
    s.policer_bps = 8'000'000;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "route-change";
    s.seed = 15;
    s.duration = 30;
    // Raises the round trip without queueing from 40 to 70 ms along with the new route.
    s.changes.push_back({12, std::nullopt, milliseconds(35), RouteKind::RelayUdp});
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "competing-flow";
    s.seed = 16;
    s.duration = 60;
    s.buffer = milliseconds(300);
    s.competitor_start = 10;
    v.push_back(s);
  }
  return v;
}

// Both bounds are inclusive and samples weigh the same; without samples in the range the result is
// 0.
double mean_rate(const Result& r, double from, double to) {
  double sum = 0;
  int n = 0;
  for (const auto& s : r.samples)
    if (s.t >= from && s.t <= to) sum += s.rate, ++n;
  return n ? sum / n : 0;
}

// Each sample already holds the worst delay of its interval, so short peaks between samples are
// included.
double max_queue_ms(const Result& r, double from, double to) {
  double m = 0;
  for (const auto& s : r.samples)
    if (s.t >= from && s.t <= to) m = std::max(m, s.queue_ms);
  return m;
}

std::optional<double> first_at_least(const Result& r, double from, double level) {
  for (const auto& s : r.samples)
    if (s.t >= from && s.rate >= level) return s.t;
  return std::nullopt;
}

std::optional<double> first_at_most(const Result& r, double from, double level) {
  for (const auto& s : r.samples)
    if (s.t >= from && s.rate <= level) return s.t;
  return std::nullopt;
}

// Samples cover equal intervals, so summed rates compare like bytes: 12 against 8 Mbit/s gives
// 0.6.
std::optional<double> flow_share(const Result& r, double from, double to) {
  double ours = 0, theirs = 0;
  for (const auto& s : r.samples)
    if (s.t >= from && s.t <= to) ours += s.delivered, theirs += s.competitor;
  if (ours + theirs <= 0) return std::nullopt;
  return ours / (ours + theirs);
}

// With a mean of 4 ms before the fall the limit is 14 ms. A peak of 180 ms at 20.6 s and a first
// sample within the limit at 22.1 s give a drain time of 1.5 s. Of equal peaks the earliest
// counts, and the search starts strictly after it.
DrainAfterDrop drain_after_drop(const Result& r, double at) {
  double before = 0;
  int n = 0;
  for (const auto& s : r.samples)
    if (s.t >= at - 5 && s.t < at) before += s.queue_ms, ++n;
  if (n) before /= n;
  DrainAfterDrop d;
  double peak_t = at;
  for (const auto& s : r.samples)
    if (s.t >= at && s.queue_ms > d.peak_ms) d.peak_ms = s.queue_ms, peak_t = s.t;
  for (const auto& s : r.samples) {
    if (s.t > peak_t && s.queue_ms <= before + 10) {
      d.drain_s = s.t - peak_t;
      break;
    }
  }
  return d;
}

// Compares with the rate in force at that moment, not the starting one: 20, then 30, then 25
// Mbit/s reports the change to 25.
std::optional<double> first_drop(const Scenario& s) {
  std::uint64_t rate = s.rate_bps;
  for (const auto& c : s.changes) {
    if (c.rate_bps && *c.rate_bps < rate) return c.at;
    if (c.rate_bps) rate = *c.rate_bps;
  }
  return std::nullopt;
}

// Only frames the viewer reported as finished, on time or not, are counted; with none in the range
// the result is 0.
double on_time_share(const Result& r, double from, double to) {
  std::uint64_t ok = 0, all = 0;
  for (const auto& [t, good] : r.frames)
    if (t >= from && t <= to) ++all, ok += good ? 1 : 0;
  return all ? static_cast<double>(ok) / static_cast<double>(all) : 0;
}

}  // namespace kova_sim
