// Network scenarios for the media transport: a `FlowSender` and the
// reference viewer talk across the virtual-time network simulator, with an
// encoder that follows the published target, an optional policer in front
// of the bottleneck and an optional competing window-based (TCP-like) flow
// sharing it. Everything is seeded, so a scenario replays exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kova_flow/flow_sender.hpp"
#include "kova_test/ref_viewer.hpp"

namespace kova_sim {

using kova_flow::Duration;
using kova_flow::Instant;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Sample {
  double t = 0;             // s since the start
  double rate = 0;          // controller rate, bit/s
  double target = 0;        // published encoder target, bit/s
  double capacity = 0;      // bottleneck, bit/s
  double queue_ms = 0;      // queueing delay of the flow's datagrams
  double loss = 0;          // fraction of the flow's datagrams lost in the last 100 ms
  double delivered = 0;     // the flow's delivered rate (all its datagrams), bit/s
  double competitor = 0;    // competing flow's delivered rate, bit/s
  bool competitive = false;
  bool policer = false;     // policer hold active
  // The controller's own view, for the trace: acknowledged rate (bit/s, 0
  // when undefined), queueing delay over the 10 s and the 60 s minimum (ms),
  // loss ratio of the last second and the detector's state.
  double acked = 0;
  double ctl_queue_ms = 0;
  double ctl_queue60_ms = 0;
  double loss_ratio = 0;
  int detector = 0;  // 0 normal, 1 overuse, 2 underuse
};

// A change of the path at a moment of the run.
struct PathChange {
  double at = 0;  // s
  std::optional<std::uint64_t> rate_bps;
  std::optional<Duration> delay;  // one way
  std::optional<kova_flow::RouteKind> route;
};

struct Scenario {
  std::string name;
  std::uint64_t seed = 1;
  double duration = 30;  // s
  kova_flow::RouteKind route = kova_flow::RouteKind::DirectInternet;
  std::uint64_t rate_bps = 20'000'000;
  Duration delay = milliseconds(20);  // one way
  Duration jitter{};
  double loss = 0;
  double reorder = 0;
  Duration buffer = milliseconds(200);  // bottleneck buffer at the starting rate
  std::optional<std::uint64_t> policer_bps;
  std::optional<double> competitor_start;  // s
  std::vector<PathChange> changes;
};

struct Result {
  std::vector<Sample> samples;
  kova_test::ref_viewer::ViewerStats viewer;
  std::uint64_t frames_offered = 0;
  std::uint64_t frames_skipped = 0;
  std::uint64_t key_requests = 0;
  std::uint64_t retransmitted = 0;
  std::uint64_t competitive_entries = 0;
  std::uint64_t policer_detections = 0;
  // Rate right before and after each route change.
  std::vector<std::pair<double, double>> route_resets;
  // Frames finished by the viewer: (capture time s, on time).
  std::vector<std::pair<double, bool>> frames;
};

Result run(const Scenario& s);

// The scenarios of `make sim` at their full length; `scale` shortens them
// for the test suite (durations and change times alike stay as given when 1).
std::vector<Scenario> scenarios();

// Helpers over a result.
double mean_rate(const Result& r, double from, double to);
double max_queue_ms(const Result& r, double from, double to);
// First time at or after `from` the rate is at least `level`; none if never.
std::optional<double> first_at_least(const Result& r, double from, double level);
std::optional<double> first_at_most(const Result& r, double from, double level);
double on_time_share(const Result& r, double from, double to);
// The flow's part of what both flows delivered over [from, to] (0..1); none
// when nothing was delivered.
std::optional<double> flow_share(const Result& r, double from, double to);

// The queue after the bottleneck's rate fell at `at`: its peak and the time
// from the peak until it is back within 10 ms of its mean over the 5 s before
// the fall; no drain time if it never is.
struct DrainAfterDrop {
  double peak_ms = 0;
  std::optional<double> drain_s;
};
DrainAfterDrop drain_after_drop(const Result& r, double at);
// When the scenario's bottleneck rate first falls; none if it never does.
std::optional<double> first_drop(const Scenario& s);

}  // namespace kova_sim
