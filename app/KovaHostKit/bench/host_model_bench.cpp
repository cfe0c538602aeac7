// Applying daemon events to a host model that holds 50 kept sessions of 200
// connections each, against decoding the same events alone: the model's
// own cost per event as a ratio.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSettings>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/host_session.hpp"

namespace {

namespace lv1 = kova::local::v1;
constexpr int kKept = 50;
constexpr int kPerKept = 200;
constexpr int kEvents = 10'000;

// Built on the first call and kept until the process ends. QCoreApplication holds on to argc and
// argv, so those are static as well.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "KovaHostKit-model-bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

// Byte 0 holds the kept session, bytes 1 and 2 the connection with the low byte first, so ids are
// unique across the 50 x 200 grid. Connection 199 of kept session 3 starts 03 C7 00; the other 13
// bytes stay zero.
std::string id_of(int kept, int connection) {
  std::string id(16, '\0');
  id[0] = static_cast<char>(kept);
  id[1] = static_cast<char>(connection & 0xff);
  id[2] = static_cast<char>(connection >> 8);
  return id;
}

lv1::SessionSummary summary(int kept, int connection, int round) {
  lv1::SessionSummary s;
  s.set_session(id_of(kept, connection));
  s.set_viewer_name("Viewer " + std::to_string(kept));
  s.set_viewer_fingerprint(std::string(32, static_cast<char>(kept)));
  s.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
  s.mutable_permissions()->set_view(true);
  s.mutable_permissions()->set_control(round % 2 == 0);
  // Equals the handle big_snapshot() gives kept session `kept`, which ties the connection to it.
  s.set_kova_session(std::string(16, static_cast<char>(kept)));
  return s;
}

lv1::LocalSnapshot big_snapshot() {
  lv1::LocalSnapshot snapshot;
  snapshot.set_daemon_boot_id(std::string(16, 'b'));
  for (int k = 0; k < kKept; ++k) {
    lv1::KovaSessionSummary kept;
    kept.set_handle(std::string(16, static_cast<char>(k)));
    kept.set_viewer_name("Viewer " + std::to_string(k));
    for (int c = 0; c < kPerKept; ++c) {
      kept.add_connections(id_of(k, c));
      snapshot.add_sessions(summary(k, c, 0));
    }
    snapshot.add_kova_sessions(std::move(kept));
  }
  return snapshot;
}

// Mostly connection changes, some kept-session changes, status and notices.
std::vector<std::string> encoded_events() {
  std::vector<std::string> out;
  for (int i = 0; i < kEvents; ++i) {
    lv1::LocalEvent e;
    // Sequences run without gaps from 2 to 10,001. The boot id is the snapshot's, so the events
    // read as coming from the same daemon run.
    e.set_sequence(static_cast<std::uint64_t>(i + 2));
    e.set_daemon_boot_id(std::string(16, 'b'));
    const int k = i % kKept;
    // Of 20 events in a row one is a kept-session change, one a status, one a notice and 17 are
    // connection changes: 500 of each of the first three and 8,500 of the last in all.
    switch (i % 20) {
      case 0: {
        lv1::KovaSessionSummary kept;
        kept.set_handle(std::string(16, static_cast<char>(k)));
        kept.set_last_active_unix_ms(1'800'000'000'000 + i);
        e.set_kova_session_changed(std::move(kept));
        break;
      }
      case 1:
        // i is 1, 21, 41 and so on here, so online alternates between true and false.
        e.mutable_status()->set_online(i % 40 == 1);
        break;
      case 2:
        e.mutable_notice()->set_fallback("Viewer " + std::to_string(k) + " is recording this session");
        break;
      default:
        // Event 23 names connection 23 * 7 % 200 = 161 of kept session 23, with control off
        // because 23 is odd.
        e.set_session_changed(summary(k, (i * 7) % kPerKept, i));
        break;
    }
    lv1::LocalFrame frame;
    frame.set_event(std::move(e));
    out.push_back(frame.encode(kova_wire::Profile::Preserving));
  }
  return out;
}

// Time stands still at one hour, given as 3,600,000,000 microseconds by now_us(), and scheduled
// callbacks are dropped, so no timer work gets into the measurement.
class NoClock final : public kova_host_kit::platform::ContinuousClock, public kova_host_kit::platform::UptimeClock {
 public:
  kova_host_kit::platform::ContinuousTime now() const override { return std::chrono::hours(1); }
  TimerId schedule(kova_host_kit::platform::ContinuousTime, std::function<void()>) override { return 0; }
  void cancel(TimerId) override {}
  std::uint64_t now_us() const override { return 3'600'000'000; }
};


void HostModelApply_Ours_DecodeAndApply(benchmark::State& state) {
  app();
  const auto events = encoded_events();
  const auto snapshot = big_snapshot();
  QSettings store(QSettings::IniFormat, QSettings::UserScope, "kova-bench", "model");
  NoClock clock;
  std::int64_t announcements = 0;
  for (auto _ : state) {
    // Each iteration gets a new model loaded with the snapshot, outside the timing; otherwise
    // later iterations would replay the same sequences into a model that has already seen them.
    state.PauseTiming();
    auto model = std::make_unique<kova_host_kit::HostModel>(
        [] { return QCoro::Task<kova_host_kit::HostModel::Connected>(); }, nullptr, store, clock, clock);
    model->apply(snapshot);
    std::int64_t seen = 0;
    // Connected after the snapshot is applied, so only signals raised from then on are counted.
    QObject::connect(model.get(), &kova_host_kit::HostModel::changed, [&seen] { ++seen; });
    state.ResumeTiming();
    for (const auto& bytes : events) {
      auto frame = lv1::LocalFrame::decode(bytes, kova_wire::Profile::Preserving);
      model->apply(frame->event(), clock.now());
    }
    state.PauseTiming();
    announcements = seen;
    // Destroyed while the timer is paused, and before `seen`, which the connected lambda refers
    // to, goes out of scope.
    model.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["announcements"] = static_cast<double>(announcements);
}

void HostModelApply_Ref_DecodeOnly(benchmark::State& state) {
  const auto events = encoded_events();
  for (auto _ : state) {
    for (const auto& bytes : events) {
      auto frame = lv1::LocalFrame::decode(bytes, kova_wire::Profile::Preserving);
      benchmark::DoNotOptimize(frame);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

}  // namespace

BENCHMARK(HostModelApply_Ours_DecodeAndApply)->Unit(benchmark::kMillisecond);
BENCHMARK(HostModelApply_Ref_DecodeOnly)->Unit(benchmark::kMillisecond);

namespace {

// The session list the views read, merged from 50 kept sessions of 200
// connections, against copying the same two lists.
void AllSessions_Ours_Merge50x200(benchmark::State& state) {
  const auto snapshot = big_snapshot();
  for (auto _ : state) {
    auto all = kova_host_kit::all_sessions(snapshot.kova_sessions(), snapshot.sessions());
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kKept * kPerKept);
}

void AllSessions_Ref_Merge50x200(benchmark::State& state) {
  const auto snapshot = big_snapshot();
  for (auto _ : state) {
    // Plain auto takes each list by value, and that copy is the work being timed.
    auto kept = snapshot.kova_sessions();
    auto connections = snapshot.sessions();
    benchmark::DoNotOptimize(kept);
    benchmark::DoNotOptimize(connections);
  }
  state.SetItemsProcessed(state.iterations() * kKept * kPerKept);
}

}  // namespace

BENCHMARK(AllSessions_Ours_Merge50x200)->Unit(benchmark::kMicrosecond);
BENCHMARK(AllSessions_Ref_Merge50x200)->Unit(benchmark::kMicrosecond);
