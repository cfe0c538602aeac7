// kova-sim: runs every network scenario of the media transport at full
// length and writes, per scenario, a CSV of rate, capacity, queue delay and
// loss over time and a PNG plot of it (with gnuplot when installed), plus a
// summary table, into the folder given (build/sim by default).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "sim.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path out = argc > 1 ? argv[1] : "build/sim";
  fs::create_directories(out);
  std::ofstream summary(out / "summary.txt");
  // share: the flow's and the competing flow's part of what the two delivered
  // from 5 s after the competitor started (ours/theirs, %); drop_q_ms and
  // drain_s: the queue's peak after the bottleneck's rate fell and the time
  // from the peak until it was back within 10 ms of its level before the fall.
  const std::string head =
      fmt::format("{:<16} {:>6} {:>10} {:>10} {:>9} {:>8} {:>8} {:>7} {:>7} {:>6} {:>6} {:>9} {:>9} {:>7}\n", "scenario",
                  "secs", "rate_mbps", "last10s", "max_q_ms", "on_time", "lost_fr", "parity", "resent", "compet", "polic",
                  "share", "drop_q_ms", "drain_s");
  summary << head;
  std::fputs(head.c_str(), stdout);
  for (const auto& sc : kova_sim::scenarios()) {
    const auto r = kova_sim::run(sc);
    std::ofstream csv(out / (sc.name + ".csv"));
    csv << "t_s,rate_kbps,target_kbps,capacity_kbps,queue_ms,loss,competitor_kbps,competitive,policer,delivered_kbps,"
           "acked_kbps,ctl_queue_ms,ctl_queue60_ms,loss_ratio,detector\n";
    for (const auto& s : r.samples)
      csv << fmt::format("{:.1f},{:.0f},{:.0f},{:.0f},{:.2f},{:.4f},{:.0f},{},{},{:.0f},{:.0f},{:.1f},{:.1f},{:.3f},{}\n", s.t,
                         s.rate / 1000, s.target / 1000, s.capacity / 1000, s.queue_ms, s.loss, s.competitor / 1000,
                         s.competitive ? 1 : 0, s.policer ? 1 : 0, s.delivered / 1000, s.acked / 1000, s.ctl_queue_ms,
                         s.ctl_queue60_ms, s.loss_ratio, s.detector);
    csv.close();
    std::string share = "-";
    if (sc.competitor_start) {
      if (const auto f = kova_sim::flow_share(r, *sc.competitor_start + 5, sc.duration))
        share = fmt::format("{:.0f}/{:.0f}", *f * 100, (1 - *f) * 100);
    }
    std::string drop_q = "-", drain = "-";
    if (const auto at = kova_sim::first_drop(sc)) {
      const auto d = kova_sim::drain_after_drop(r, *at);
      drop_q = fmt::format("{:.1f}", d.peak_ms);
      drain = d.drain_s ? fmt::format("{:.1f}", *d.drain_s) : "never";
    }
    const std::string line = fmt::format(
        "{:<16} {:>6.0f} {:>10.2f} {:>10.2f} {:>9.1f} {:>8.3f} {:>8} {:>7} {:>7} {:>6} {:>6} {:>9} {:>9} {:>7}\n",
        sc.name, sc.duration, kova_sim::mean_rate(r, 0, sc.duration) / 1e6,
        kova_sim::mean_rate(r, sc.duration - 10, sc.duration) / 1e6, kova_sim::max_queue_ms(r, 15, sc.duration),
        kova_sim::on_time_share(r, 0, sc.duration), r.viewer.frames_lost, r.viewer.repaired_by_parity,
        r.viewer.repaired_by_resend, r.competitive_entries, r.policer_detections, share, drop_q, drain);
    summary << line;
    std::fputs(line.c_str(), stdout);
    const auto png = (out / (sc.name + ".png")).string();
    const std::string plot = fmt::format(
        "gnuplot -e \"set terminal png size 1000,600 noenhanced; set output '{}'; set datafile separator ','; "
        "set key autotitle columnhead; set title '{}'; set xlabel 's'; set ylabel 'kbit/s'; set y2label 'ms / loss %'; "
        "set y2tics; plot '{}' using 1:2 with lines, '' using 1:3 with lines, '' using 1:4 with lines, "
        "'' using 1:5 axes x1y2 with lines, '' using 1:(\\$6*100) axes x1y2 with lines title 'loss %', "
        "'' using 1:7 with lines\" 2>/dev/null",
        png, sc.name, (out / (sc.name + ".csv")).string());
    if (std::system(plot.c_str()) != 0) std::fprintf(stderr, "kova-sim: no plot for %s (gnuplot missing?)\n", sc.name.c_str());
  }
  return 0;
}
