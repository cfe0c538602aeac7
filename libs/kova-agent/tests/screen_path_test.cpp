#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>

#include "kova/v1/screen.kova.hpp"
#include "kova_agent/screen.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_test/screen_applier.hpp"

namespace {

namespace ipc = kova_wire::compact::ipc;
using kova_host::agent::AgentMessage;
using kova_host::agent::StreamConfig;
using namespace kova_host::agent::screen;
using kova_test::screen::ScreenApplier;

constexpr std::uint8_t kKey = 3;
constexpr std::uint8_t kViewerStream = 9;

StreamConfig lossless(std::uint32_t profile, std::uint32_t start = 1, std::uint32_t inflight = 3) {
  StreamConfig c;
  c.stream = kKey;
  c.epoch = start;
  c.display = 1;
  c.fps = 60;
  ipc::ScreenLimits s;
  s.limit_1 = profile;
  s.limit_7 = inflight;
  s.fixed = 50;
  s.frame_byte = kViewerStream;
  c.screen = s;
  return c;
}

// A screen the test draws on, BGRA.
struct Screen {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Screen(std::uint32_t width, std::uint32_t height) : w(width), h(height), px(std::size_t(width) * height * 4, 255) {}
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &px[(std::size_t(y) * w + x) * 4]; }
};

// The path, a queue it sends on, the applier as the viewer and a manual clock.
struct Harness {
  std::pair<kova_rt::mpsc::Sender<AgentMessage>, kova_rt::mpsc::Receiver<AgentMessage>> q =
      kova_rt::mpsc::unbounded_channel<AgentMessage>();
  Instant now = Instant{} + std::chrono::hours(1);
  ScreenPath path;
  ScreenApplier viewer;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> received;  // update, charge

  explicit Harness(StreamConfig config = lossless(2))
      : path(config, 77, q.first, [] { return Instant{}; }),
        viewer(kViewerStream, kova_test::screen::ApplierLimits{8192, 8'388'608, 2048, 32u << 20}) {}

  void frame(const Screen& s, std::optional<std::vector<Rect>> dirty = std::nullopt) {
    std::optional<std::span<const Rect>> d;
    if (dirty) d = std::span<const Rect>(*dirty);
    path.ingest_frame(s.px, std::size_t(s.w) * 4, s.w, s.h, d, 1000, now);
  }
  void advance(int ms) {
    now += std::chrono::milliseconds(ms);
    path.pump(now);
  }
  void control(ipc::ScreenControlKind k) { path.handle_control(k, now); }
  void credit(kova_test::screen::Bytes b) { control(ipc::ScreenCredit{std::move(b)}); }
  void ack(std::uint64_t update, bool committed = true) { control(ipc::ScreenAck{viewer.ack(update, committed)}); }

  // Applies what the path sent; fails the test on a protocol error. After
  // each update the viewer's picture must equal the host's canvas.
  std::vector<kova_test::screen::Applied> drain() {
    std::vector<kova_test::screen::Applied> out;
    for (auto m = q.second.try_recv(); m; m = q.second.try_recv()) {
      auto* u = std::get_if<ipc::ScreenUpdate>(&*m);
      if (!u) continue;
      EXPECT_EQ(u->stream, kKey);
      EXPECT_EQ(u->lease, 77u);
      auto a = viewer.apply(*u);
      EXPECT_TRUE(a) << a.error();
      if (!a) continue;
      if (a->update) {
        received.emplace_back(a->number, a->charge);
        const auto canvas = path.canvas();
        EXPECT_TRUE(std::equal(canvas.begin(), canvas.end(), viewer.latest().begin(), viewer.latest().end()))
            << "update " << a->number << " differs at byte "
            << (std::mismatch(canvas.begin(), canvas.end(), viewer.latest().begin()).first - canvas.begin())
            << " (base " << a->base << ")";
      }
      out.push_back(*a);
    }
    return out;
  }
};

std::uint32_t rnd(std::mt19937& g, std::uint32_t n) { return n == 0 ? 0 : g() % n; }

void paint(Screen& s, std::mt19937& g, Rect r, int kind) {
  const std::uint32_t flat = g() | 0xFF000000u;
  for (std::int32_t y = r.y; y < r.bottom(); ++y) {
    for (std::int32_t x = r.x; x < r.right(); ++x) {
      std::uint8_t* p = s.at(std::uint32_t(x), std::uint32_t(y));
      switch (kind) {
        case 0:  // text
          p[0] = p[1] = p[2] = (y % 18 > 4 && y % 18 < 14 && g() % 3 == 0) ? 30 : 250;
          p[3] = 255;
          break;
        case 1:  // flat
          std::memcpy(p, &flat, 4);
          break;
        case 2:  // photo
          p[0] = std::uint8_t(x * 3 + y);
          p[1] = std::uint8_t(x + 2 * y + (g() % 3));
          p[2] = std::uint8_t(x * y / 9);
          p[3] = 255;
          break;
        case 3:  // noise
          for (int i = 0; i < 3; ++i) p[i] = std::uint8_t(g());
          p[3] = 255;
          break;
        default:  // translucent
          p[0] = std::uint8_t(x);
          p[1] = 90;
          p[2] = std::uint8_t(y);
          p[3] = std::uint8_t(100 + g() % 100);
      }
    }
  }
}

// Random screens, scrolls and size changes against a viewer that delays,
// reorders, loses or does not commit its acknowledgements, starves the
// path of credit now and then and sometimes asks for a reset: every update
// applies cleanly, the viewer's picture follows the host's canvas, no credit
// is refused and in the end the viewer shows the screen.
TEST(ScreenPath, PropertyRandomScreensAgainstAnHonestViewer) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed);
    Harness h(lossless(1 + seed % 2, seed, 2 + seed % 3));
    Screen screen(640, 384);
    paint(screen, g, Rect{0, 0, 640, 384}, 0);
    h.frame(screen);
    std::deque<std::uint64_t> to_ack;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> to_release;
    const auto settle_reset = [&](const std::vector<kova_test::screen::Applied>& got) {
      // One grant opens the newest epoch's window, however many resets came.
      if (std::none_of(got.begin(), got.end(), [](const auto& a) { return a.reset; })) return;
      to_ack.clear();
      to_release.clear();
      h.received.clear();
      h.credit(h.viewer.open_window(2 + rnd(g, 5), 64u << 20));
    };
    const auto step_viewer = [&](bool starve) {
      for (int round = 0; round < 4; ++round) {
        auto got = h.drain();
        settle_reset(got);
        for (const auto& [n, c] : h.received) {
          to_ack.push_back(n);
          to_release.emplace_back(n, c);
        }
        h.received.clear();
        if (!to_ack.empty() && rnd(g, 3) != 0) {
          const std::size_t i = rnd(g, std::uint32_t(to_ack.size()));  // reordered
          const std::uint64_t n = to_ack[i];
          to_ack.erase(to_ack.begin() + std::ptrdiff_t(i));
          const std::uint32_t fate = rnd(g, 10);
          if (fate < 7) h.ack(n, true);
          else if (fate < 8) h.ack(n, false);
          // else lost
        }
        if (!starve && !to_release.empty()) {
          const std::size_t k = std::min<std::size_t>(to_release.size(), 1 + rnd(g, 4));
          std::vector<std::pair<std::uint64_t, std::uint64_t>> batch(to_release.begin(), to_release.begin() + std::ptrdiff_t(k));
          to_release.erase(to_release.begin(), to_release.begin() + std::ptrdiff_t(k));
          h.credit(h.viewer.release(batch, rnd(g, 2) ? 0 : 30 + rnd(g, 30)));
        }
      }
    };

    for (int step = 0; step < 120; ++step) {
      const std::uint32_t action = rnd(g, 20);
      std::vector<Rect> dirty;
      if (action < 9) {
        const Rect r{std::int32_t(rnd(g, screen.w - 8)), std::int32_t(rnd(g, screen.h - 8)), 0, 0};
        const Rect box{r.x, r.y, std::int32_t(1 + rnd(g, std::min<std::uint32_t>(200, screen.w - r.x))),
                       std::int32_t(1 + rnd(g, std::min<std::uint32_t>(150, screen.h - r.y)))};
        paint(screen, g, box, int(rnd(g, 5)));
        dirty.push_back(box);
        h.frame(screen, rnd(g, 4) ? std::optional(dirty) : std::nullopt);
      } else if (action < 13) {
        // A scroll of a large region, by a random vector.
        const std::int32_t dy = std::int32_t(rnd(g, 80)) - 40, dx = rnd(g, 4) == 0 ? std::int32_t(rnd(g, 16)) - 8 : 0;
        const Rect region{32, 32, std::int32_t(screen.w) - 64, std::int32_t(screen.h) - 64};
        Screen before = screen;
        for (std::int32_t y = region.y; y < region.bottom(); ++y) {
          const std::int32_t sy = y - dy;
          if (sy < region.y || sy >= region.bottom()) continue;
          const std::int32_t x0 = std::max(region.x, region.x + dx), x1 = std::min(region.right(), region.right() + dx);
          std::memcpy(screen.at(std::uint32_t(x0), std::uint32_t(y)), before.at(std::uint32_t(x0 - dx), std::uint32_t(sy)),
                      std::size_t(x1 - x0) * 4);
        }
        dirty.push_back(region);
        h.frame(screen, dirty);
      } else if (action == 13 && rnd(g, 3) == 0) {
        Screen resized(320 + 64 * rnd(g, 6) + rnd(g, 64), 200 + 64 * rnd(g, 4) + rnd(g, 64));
        paint(resized, g, Rect{0, 0, std::int32_t(resized.w), std::int32_t(resized.h)}, 0);
        screen = resized;
        h.frame(screen);
      } else if (action == 14 && rnd(g, 4) == 0) {
        h.control(ipc::ScreenReset{h.viewer.reset_request()});
      }
      h.advance(1 + int(rnd(g, 40)));
      step_viewer(rnd(g, 8) == 0);
      if (HasFailure()) return;
    }
    // Quiet screen and a generous viewer, which also commits its newest
    // picture again (the first update's acknowledgement may have been lost):
    // the viewer ends with the screen.
    for (int i = 0; i < 60; ++i) {
      h.advance(50);
      step_viewer(false);
      for (const std::uint64_t n : to_ack) h.ack(n, true);
      to_ack.clear();
      if (h.viewer.latest_update() != 0) h.ack(h.viewer.latest_update(), true);
    }
    h.drain();
    EXPECT_EQ(h.path.refused_credits(), 0u);
    EXPECT_EQ(h.viewer.width(), screen.w);
    EXPECT_TRUE(h.viewer.latest() == screen.px) << "viewer did not catch up (update " << h.viewer.latest_update() << ")"
        << " open " << h.path.window_open() << " stalled " << h.path.stalled() << " inflight " << h.path.in_flight()
        << " committed " << h.path.highest_committed() << " next " << h.path.next_update() << " epoch " << h.path.epoch() << "/" << h.viewer.epoch()
        << " outbox " << h.path.outbox_size() << " rate " << h.path.rate().current_rate();
    if (HasFailure()) return;
  }
}

TEST(ScreenPath, LimitsFromCaps) {
  const ScreenLimits none = limits_from_caps(std::nullopt);
  EXPECT_EQ(none, ScreenLimits{});
  ipc::ScreenLimits s;
  s.limit_1 = 2;
  s.limit_6 = 1ull << 40;  // cache bytes above u32: capped
  s.limit_8 = 1ull << 40;
  s.fixed = 1000;
  const ScreenLimits v2 = limits_from_caps(s);
  EXPECT_EQ(v2.profile, 2u);
  EXPECT_EQ(v2.max_pixels, 8'388'608u);
  EXPECT_EQ(v2.max_tiles, 2048u);
  EXPECT_EQ(v2.max_update_bytes, 48u << 20);
  EXPECT_EQ(v2.max_inflight_bytes, 64u << 20);
  EXPECT_EQ(v2.cache_bytes, 32u << 20);
  EXPECT_EQ(v2.rate_cap, 60u);
  EXPECT_EQ(v2.budget_percent, 400u);
  s.limit_1 = 1;
  s.limit_5 = 10;
  s.fixed = 0;
  const ScreenLimits v1 = limits_from_caps(s);
  EXPECT_EQ(v1.profile, 1u);
  EXPECT_EQ(v1.rate_cap, 30u);  // the viewer's rate does not move it
  EXPECT_EQ(v1.max_inflight_bytes, 32u << 20);
  EXPECT_EQ(v1.budget_percent, 5u);
}

TEST(ScreenPath, FitFrameSize) {
  const ScreenLimits p1 = limits_from_caps(std::nullopt);
  struct Case {
    std::uint32_t w, h;
    std::optional<FrameSize> viewer;
    FrameSize expected;
  } cases[] = {
      {2560, 1440, std::nullopt, {1892, 1064}},
      {1920, 1200, std::nullopt, {1759, 1099}},
      {1920, 1080, std::nullopt, {1920, 1080}},
      {1920, 1080, FrameSize{960, 0}, {1920, 1080}},
      {0, 0, std::nullopt, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_frame_size(p1, c.w, c.h, c.viewer), c.expected) << c.w << "x" << c.h;
  }
  const FrameSize half = fit_frame_size(p1, 1920, 1080, FrameSize{960, 540});
  EXPECT_EQ(half, (FrameSize{960, 540}));
}

TEST(ScreenPath, NothingButTheResetBeforeTheFirstCreditThenAFullUpdate) {
  Harness h(lossless(2, 3));
  Screen s(300, 200);
  h.frame(s);
  h.advance(100);
  auto got = h.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].reset);
  EXPECT_EQ(h.viewer.epoch(), 3073u);
  h.credit(h.viewer.open_window(4, 1u << 30));
  got = h.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].update);
  EXPECT_EQ(got[0].base, 0u);
  EXPECT_EQ(got[0].charge, 65'536u);  // a small update pays the floor
}

// Credits: each row is one credit after two updates in flight; the
// path's window must accept or refuse it as a whole.
TEST(ScreenPath, CreditRules) {
  struct Case {
    const char* name;
    int releases;        // of the two in flight, with their charges
    std::int64_t extra_updates, extra_bytes, charge_delta;
    int junk_releases;   // releases of updates never sent
    bool accepted;
  } cases[] = {
      {"exact", 2, 0, 0, 0, 0, true},
      {"one byte more", 2, 0, 1, 0, 0, false},
      {"shrinking", 0, -1, 0, 0, 0, false},
      {"wrong charge", 1, 0, 0, 5, 0, false},
      {"five releases", 2, 0, 0, 0, 3, false},
      {"unknown releases ignored", 1, 0, 0, 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Screen s(256, 128);
    h.frame(s);
    h.drain();
    h.credit(h.viewer.open_window(3, 1u << 30));
    h.drain();
    h.ack(h.received.back().first);
    s.at(5, 5)[0] = 1;
    h.frame(s, std::vector<Rect>{{5, 5, 1, 1}});
    h.advance(100);
    h.drain();
    ASSERT_EQ(h.received.size(), 2u);
    ASSERT_EQ(h.path.in_flight(), 2u);
    kova::v1::ScreenCredit credit;
    credit.set_stream(kViewerStream);
    credit.set_epoch(h.viewer.epoch());
    credit.set_credit_sequence(10);
    std::uint64_t total_u = 3, total_b = 1u << 30;
    for (int i = 0; i < c.releases; ++i) {
      kova::v1::ScreenRelease r;
      r.set_update(h.received[std::size_t(i)].first);
      r.set_charged_bytes(h.received[std::size_t(i)].second + std::uint64_t(c.charge_delta));
      credit.add_released(std::move(r));
      total_u += 1;
      total_b += h.received[std::size_t(i)].second;
    }
    for (int i = 0; i < c.junk_releases; ++i) {
      kova::v1::ScreenRelease r;
      r.set_update(1000 + std::uint64_t(i));
      credit.add_released(std::move(r));
    }
    credit.set_total_updates_granted(std::uint64_t(std::int64_t(total_u) + c.extra_updates));
    credit.set_total_bytes_granted(std::uint64_t(std::int64_t(total_b) + c.extra_bytes));
    const std::string enc = credit.encode(kova_wire::Profile::Strict);
    h.credit(kova_test::screen::Bytes(enc.begin(), enc.end()));
    EXPECT_EQ(h.path.refused_credits(), c.accepted ? 0u : 1u);
    // A refused credit changes nothing: the in-flight map is whole.
    EXPECT_EQ(h.path.in_flight(), c.accepted ? 2u - std::uint32_t(c.releases) : 2u);
    if (!c.accepted) {
      // ... so the honest credit that follows still adds up.
      const std::vector<std::pair<std::uint64_t, std::uint64_t>> both(h.received.begin(), h.received.end());
      kova::v1::ScreenCredit honest;
      honest.set_stream(kViewerStream);
      honest.set_epoch(h.viewer.epoch());
      honest.set_credit_sequence(11);
      for (const auto& [n, ch] : both) {
        kova::v1::ScreenRelease r;
        r.set_update(n);
        r.set_charged_bytes(ch);
        honest.add_released(std::move(r));
      }
      honest.set_total_updates_granted(5);
      honest.set_total_bytes_granted((1u << 30) + both[0].second + both[1].second);
      const std::string e2 = honest.encode(kova_wire::Profile::Strict);
      h.credit(kova_test::screen::Bytes(e2.begin(), e2.end()));
      EXPECT_EQ(h.path.refused_credits(), 1u);
      EXPECT_EQ(h.path.in_flight(), 0u);
    }
  }
}

TEST(ScreenPath, FirstGrantMustOpenTheWindow) {
  Harness h;
  Screen s(128, 128);
  h.frame(s);
  h.drain();
  std::pair<std::uint64_t, std::uint64_t> rel{1, 65536};
  h.credit(h.viewer.release(std::span(&rel, 1)));  // a release first
  EXPECT_FALSE(h.path.window_open());
  h.credit(h.viewer.open_window(0, 100));  // zero updates
  EXPECT_FALSE(h.path.window_open());
  EXPECT_EQ(h.path.refused_credits(), 2u);
  // A credit for another stream moves only the rate.
  kova::v1::ScreenCredit other;
  other.set_stream(kViewerStream + 1);
  other.set_epoch(h.viewer.epoch());
  other.set_credit_sequence(50);
  other.set_total_updates_granted(5);
  other.set_total_bytes_granted(1u << 20);
  other.set_max_updates_per_second(7);
  const std::string e = other.encode(kova_wire::Profile::Strict);
  h.credit(kova_test::screen::Bytes(e.begin(), e.end()));
  EXPECT_FALSE(h.path.window_open());
  EXPECT_EQ(h.path.rate().target_rate(), 7.0);
  h.credit(h.viewer.open_window(2, 1u << 20));
  EXPECT_TRUE(h.path.window_open());
}

TEST(ScreenPath, AcksOutsideTheEpochsUpdatesAreIgnored) {
  Harness h;
  Screen s(128, 128);
  h.frame(s);
  h.drain();
  h.credit(h.viewer.open_window(4, 1u << 30));
  h.drain();
  ASSERT_EQ(h.received.size(), 1u);
  // An update not sent yet cannot be committed.
  h.ack(h.received[0].first + 5);
  EXPECT_EQ(h.path.highest_committed(), 0u);
  h.ack(h.received[0].first);
  EXPECT_EQ(h.path.highest_committed(), h.received[0].first);
  // After a viewer reset, the old epoch's first update is below the new one's.
  h.control(ipc::ScreenReset{h.viewer.reset_request()});
  h.drain();
  kova::v1::ScreenAck stale;
  stale.set_stream(kViewerStream);
  stale.set_epoch(h.viewer.epoch());
  stale.set_update(h.received[0].first);
  stale.set_committed(true);
  const std::string e = stale.encode(kova_wire::Profile::Strict);
  h.control(ipc::ScreenAck{kova_test::screen::Bytes(e.begin(), e.end())});
  EXPECT_EQ(h.path.highest_committed(), 0u);
}

TEST(ScreenPath, ThreeBasesWaitForAnAcknowledgement) {
  Harness h(lossless(2, 1, 4));
  Screen s(256, 128);
  h.frame(s);
  h.drain();
  h.credit(h.viewer.open_window(20, 1u << 30));
  std::uint32_t dots = 0;
  // One changed pixel, one update; its credit comes back at once.
  const auto next = [&] {
    const std::uint32_t x = 10 + dots++;
    s.at(x, 10)[0] = std::uint8_t(dots);
    h.frame(s, std::vector<Rect>{{std::int32_t(x), 10, 1, 1}});
    h.advance(100);
    h.drain();
    const auto& last = h.received.back();
    h.credit(h.viewer.release(std::span(&last, 1)));
    return last.first;
  };
  h.drain();
  const auto full = h.received.back();
  h.credit(h.viewer.release(std::span(&full, 1)));
  h.ack(full.first);
  const std::uint64_t u2 = next(), u3 = next(), u4 = next();  // all on the full update
  ASSERT_EQ(u4, u2 + 2);
  h.ack(u2);
  const std::uint64_t u5 = next();  // on u2
  h.ack(u3);
  // Committed u3, and u4 and u5 on the full update and on u2: three bases.
  const std::uint64_t before = h.path.next_update();
  EXPECT_EQ(before, u5 + 1);
  s.at(100, 100)[1] = 9;
  h.frame(s, std::vector<Rect>{{100, 100, 1, 1}});
  h.advance(100);
  h.drain();
  EXPECT_EQ(h.path.next_update(), before);
  h.ack(u5);
  h.advance(100);
  h.drain();
  EXPECT_EQ(h.path.next_update(), before + 1);
  EXPECT_TRUE(h.viewer.latest() == s.px);
  EXPECT_EQ(h.path.refused_credits(), 0u);
}

// Acknowledgements that never arrive (lost between the viewer and the agent)
// leave three bases outstanding; the path waits on the viewer only for a
// while, then begins a new epoch whose full update brings the screen back.
TEST(ScreenPath, LostAcknowledgementsEndInANewEpochNotAFrozenScreen) {
  Harness h(lossless(2, 1, 4));
  Screen s(256, 128);
  h.frame(s);
  h.drain();
  h.credit(h.viewer.open_window(20, 1u << 30));
  std::uint32_t dots = 0;
  // One changed pixel, one update; its credit comes back at once.
  const auto next = [&] {
    const std::uint32_t x = 10 + dots++;
    s.at(x, 10)[0] = std::uint8_t(dots);
    h.frame(s, std::vector<Rect>{{std::int32_t(x), 10, 1, 1}});
    h.advance(100);
    h.drain();
    const auto& last = h.received.back();
    h.credit(h.viewer.release(std::span(&last, 1)));
    return last.first;
  };
  h.drain();
  const auto full = h.received.back();
  h.credit(h.viewer.release(std::span(&full, 1)));
  h.ack(full.first);
  const std::uint64_t u2 = next(), u3 = next(), u4 = next();  // all on the full update
  h.ack(u2);
  const std::uint64_t u5 = next();  // on u2
  h.ack(u3);
  // The viewer acknowledged u4 and u5 too, but neither reached the path:
  // committed u3, with u4 and u5 on two other bases.
  (void)h.viewer.ack(u4, true);
  (void)h.viewer.ack(u5, true);
  s.at(100, 100)[1] = 9;
  h.frame(s, std::vector<Rect>{{100, 100, 1, 1}});
  const std::uint32_t epoch = h.path.epoch();
  const std::uint64_t before = h.path.next_update();
  for (int waited = 0; waited < 2'900; waited += 100) {
    h.advance(100);
    h.drain();
  }
  EXPECT_EQ(h.path.next_update(), before);
  EXPECT_EQ(h.path.epoch(), epoch);
  h.advance(200);
  auto got = h.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].reset);
  EXPECT_EQ(h.path.epoch(), epoch + 1);
  // The viewer opens the new epoch's window and gets the whole screen.
  h.credit(h.viewer.open_window(20, 1u << 30));
  h.advance(100);
  got = h.drain();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().update);
  EXPECT_EQ(got.back().base, 0u);
  EXPECT_TRUE(h.viewer.latest() == s.px);
  EXPECT_EQ(h.path.refused_credits(), 0u);
}

TEST(ScreenPath, SixtyFiveRectanglesAreCoalesced) {
  Harness h;
  Screen s(1024, 512);
  h.frame(s);
  h.drain();
  h.credit(h.viewer.open_window(10, 1u << 30));
  h.drain();
  h.ack(h.received.back().first);
  std::vector<Rect> dirty;
  for (int i = 0; i < 65; ++i) {
    const Rect r{(i % 13) * 70, (i / 13) * 90, 20, 20};
    s.at(std::uint32_t(r.x), std::uint32_t(r.y))[0] = 7;
    dirty.push_back(r);
  }
  h.frame(s, dirty);
  h.advance(100);
  h.drain();
  EXPECT_TRUE(h.viewer.latest() == s.px);
}

// Coalescing as the rules put it, with stable sorts: both merges twice, the
// greedy union, then bands of 64 rows when more than 64 remain.
std::vector<Rect> coalesced(std::vector<Rect> v, std::int32_t w, std::int32_t h) {
  for (Rect& r : v) r = kova_screen::geom::intersect(r, Rect{0, 0, w, h});
  std::erase_if(v, [](const Rect& r) { return r.empty(); });
  const auto yx = [](const Rect& a, const Rect& b) { return std::pair(a.y, a.x) < std::pair(b.y, b.x); };
  const auto xy = [](const Rect& a, const Rect& b) { return std::pair(a.x, a.y) < std::pair(b.x, b.y); };
  std::stable_sort(v.begin(), v.end(), yx);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Rect> k;
    for (const Rect& r : v) {
      if (!k.empty() && r.y == k.back().y && r.height == k.back().height && r.x <= k.back().right() &&
          k.back().x <= r.right())
        k.back() = kova_screen::geom::bounding(k.back(), r);
      else
        k.push_back(r);
    }
    std::stable_sort(k.begin(), k.end(), xy);
    v.clear();
    for (const Rect& r : k) {
      if (!v.empty() && r.x == v.back().x && r.width == v.back().width && r.y <= v.back().bottom() &&
          v.back().y <= r.bottom())
        v.back() = kova_screen::geom::bounding(v.back(), r);
      else
        v.push_back(r);
    }
    std::stable_sort(v.begin(), v.end(), yx);
  }
  std::vector<Rect> m;
  for (const Rect& r : v) {
    const Rect box = m.empty() ? r : kova_screen::geom::bounding(m.back(), r);
    if (!m.empty() && 5 * (m.back().area() + r.area()) >= 4 * box.area())
      m.back() = box;
    else
      m.push_back(r);
  }
  if (m.size() <= 64) return m;
  std::int32_t top = m[0].y, bottom = m[0].bottom();
  for (const Rect& r : m) top = std::min(top, r.y), bottom = std::max(bottom, r.bottom());
  std::vector<Rect> bands;
  for (std::int32_t y = top; y < bottom; y += 64) {
    Rect box;
    for (const Rect& r : m) box = kova_screen::geom::bounding(box, kova_screen::geom::intersect(r, Rect{0, y, w, std::min(64, bottom - y)}));
    if (!box.empty()) bands.push_back(box);
  }
  return bands;
}

TEST(ScreenPath, CoalescingFollowsTheRulesOnVariedLists) {
  std::mt19937 g(5);
  std::vector<std::vector<Rect>> lists;
  lists.emplace_back();  // text cells far apart: only bands bring them under 65
  for (int i = 0; i < 65; ++i) lists.back().push_back(Rect{40 + (i % 13) * 70, 30 + (i / 13) * 90, 10, 18});
  lists.emplace_back();  // touching cells: rows merge, then the rows into one block
  for (int i = 0; i < 65; ++i) lists.back().push_back(Rect{(i % 13) * 20, 100 + (i / 13) * 20, 20, 20});
  lists.emplace_back();  // in order, apart in rows, touching in columns: only the columns merge
  for (int i = 0; i < 65; ++i) lists.back().push_back(Rect{(i % 13) * 70, 20 + (i / 13) * 18, 10, 18});
  lists.emplace_back();  // columns of equal width stacked with and without gaps, some out of order
  for (int i = 0; i < 65; ++i) lists.back().push_back(Rect{(i % 5) * 150, 500 - (i / 5) * 37, 40, 37 - (i % 2) * 5});
  for (int n = 0; n < 6; ++n) {  // random, with shared corners and sizes
    lists.emplace_back();
    for (int i = 0; i < 65; ++i)
      lists.back().push_back(Rect{std::int32_t(g() % 16) * 60 - 10, std::int32_t(g() % 12) * 40, std::int32_t(20 + g() % 3 * 20),
                                  std::int32_t(20 + g() % 3 * 20)});
  }
  for (const auto& list : lists) {
    Harness h;
    Screen s(1024, 512);
    h.frame(s);
    h.drain();
    h.credit(h.viewer.open_window(10, 1u << 30));
    h.drain();
    // Within the pacing interval the list waits in the path.
    h.frame(s, list);
    const auto pending = h.path.pending();
    EXPECT_EQ(std::vector<Rect>(pending.begin(), pending.end()), coalesced(list, 1024, 512));
  }
}

}  // namespace
