// From an approval request's arrival at the app to its panel on screen,
// against decoding the same event. The app runs its real client against the
// scripted daemon over a Unix socket on the offscreen platform; each request
// is pushed by the daemon, and the time is the one the panel's trace line
// reports (KOVA_HOST_TRACE): from the instant the connection loop received
// the decoded event to the panel being shown. The request is withdrawn again
// before the next one.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QSettings>
#include <QtWidgets/QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/platform/clocks.hpp"
#include "kova_host_ui/approval_panel.hpp"
#include "kova_test/fake_daemon.hpp"

namespace {

namespace lv1 = kova::local::v1;
using kova_host_kit::HostModel;

QApplication& bench_application() {
  // QApplication keeps references to argc and argv, so they are static and live as long as the
  // application does.
  static int argc = 1;
  static char name[] = "KovaHostUI-bench";
  static char* argv[] = {name, nullptr};
  // The static initialiser runs once, however often the function is called, and sets the platform
  // before the constructor reads it. The application is never deleted.
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform warns at every raise(); keep the table readable.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
      if (type == QtFatalMsg || type == QtCriticalMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A 32-byte id whose first 8 bytes are n, lowest byte first: 258 gives 02 01 and six zero bytes,
// then 24 times 'r'. Different n therefore give different ids, and the withdrawal can rebuild the
// id from n alone.
std::string request_id(std::uint64_t n) {
  std::string id(32, 'r');
  for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return id;
}

// The boot id equals the one in the benchmark's snapshot, so events and snapshot name the same
// daemon run.
lv1::LocalEvent approval_event(std::uint64_t n, std::uint64_t expires_us) {
  lv1::LocalEvent e;
  e.set_sequence(n);
  e.set_daemon_boot_id(std::string(16, 'b'));
  auto* p = e.mutable_approval();
  p->set_request(request_id(n));
  p->mutable_session()->set_session(std::string(16, 's'));
  p->mutable_session()->set_viewer_name("Ada's laptop");
  p->mutable_session()->set_org_verified(true);
  p->mutable_session()->set_viewer_fingerprint(std::string(32, '\x5a'));
  p->mutable_maximum()->set_view(true);
  p->mutable_maximum()->set_control(true);
  p->mutable_maximum()->set_clipboard(true);
  p->set_expires_monotonic_us(expires_us);
  return e;
}

// Runs the event loop on this thread until done() holds, since the awaited changes happen in its
// handlers. The condition is tested before the clock, so one that already holds succeeds without
// handling an event; false means the limit passed.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// "prompt visible <seconds> seconds after the approval event arrived\n"
std::optional<double> traced_seconds(const std::string& line) {
  // rfind from position 0 is a prefix test. strtod then stops at the first character that is no
  // number: "prompt visible 0.004 seconds ..." gives 0.004, and a line without a number after the
  // prefix gives none.
  static constexpr std::string_view kHead = "prompt visible ";
  if (line.rfind(kHead, 0) != 0) return std::nullopt;
  char* end = nullptr;
  const double s = std::strtod(line.c_str() + kHead.size(), &end);
  if (end == line.c_str() + kHead.size()) return std::nullopt;
  return s;
}

void ApprovalShown_Ours_EventToPanel(benchmark::State& state) {
  bench_application();
  const auto folder = std::filesystem::temp_directory_path() / ("kova-approval-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string socket = (folder / "control.sock").string();
  kova_test::FakeDaemon daemon;
  daemon.set_recording(false);
  lv1::LocalSnapshot snapshot;
  snapshot.set_daemon_boot_id(std::string(16, 'b'));
  daemon.set_snapshot(snapshot);
  if (!daemon.listen(socket)) {
    state.SkipWithError("the scripted daemon could not listen");
    return;
  }

  QSettings store(QString::fromStdString((folder / "app.ini").string()), QSettings::IniFormat);
  auto clock = kova_host_kit::platform::make_continuous_clock();
  auto uptime = kova_host_kit::platform::make_uptime_clock();
  auto model = HostModel::for_socket(socket, "bench", store, *clock, *uptime);
  ::setenv("KOVA_HOST_TRACE", "", 1);
  // The presenter reads the trace variable in its constructor, so the variable is set just around
  // this line; an empty value is enough.
  kova_host_ui::ApprovalPresenter presenter(*model);
  ::unsetenv("KOVA_HOST_TRACE");
  std::optional<double> traced;
  // Installed before the model starts. A line that does not parse leaves the value empty, and the
  // wait for it then runs into its limit.
  presenter.write_trace = [&traced](const std::string& line) { traced = traced_seconds(line); };
  model->start();
  if (!pump_until([&] { return model->connection() == HostModel::Connection::connected(); })) {
    state.SkipWithError("the app did not connect");
    return;
  }

  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    // Cleared before the push, or the previous round's time would end the wait at once.
    traced.reset();
    // The deadline is 60 s ahead in microseconds, far beyond the 5 s wait, so the request does not
    // expire while it is being measured.
    daemon.push_event(approval_event(n, uptime->now_us() + 60'000'000));
    if (!pump_until([&] { return traced.has_value(); })) {
      state.SkipWithError("no panel for the request");
      break;
    }
    // Seconds, as the library expects: a traced 0.002 is listed as 2000 microseconds. The
    // withdrawal below stays out of the result.
    state.SetIterationTime(*traced);
    lv1::LocalEvent withdrawn;
    withdrawn.set_approval_withdrawn(request_id(n));
    daemon.push_event(withdrawn);
    // Both must be gone before the next round, so that each request finds the panel hidden and has
    // to show it anew.
    if (!pump_until([&] { return !model->prompt() && !presenter.panel()->isVisible(); })) {
      state.SkipWithError("the panel stayed up after the request was withdrawn");
      break;
    }
  }
  // The model stops first, then events still queued are handled, and only then does the folder
  // with the socket and the settings go.
  model->stop();
  QCoreApplication::processEvents();
  std::filesystem::remove_all(folder);
}

// The frame is encoded once outside the loop, so only decoding is timed. DoNotOptimize keeps the
// compiler from dropping the unused result.
void ApprovalShown_Ref_DecodeEvent(benchmark::State& state) {
  lv1::LocalFrame frame;
  frame.set_event(approval_event(1, 60'000'000));
  const std::string bytes = frame.encode(kova_wire::Profile::Preserving);
  for (auto _ : state) {
    auto decoded = lv1::LocalFrame::decode(bytes, kova_wire::Profile::Preserving);
    benchmark::DoNotOptimize(decoded);
  }
}

}  // namespace

// Manual time makes the library use the values from SetIterationTime instead of its own clock. The
// fixed count keeps it from choosing the number of rounds itself.
BENCHMARK(ApprovalShown_Ours_EventToPanel)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(ApprovalShown_Ref_DecodeEvent)->Unit(benchmark::kMicrosecond);
