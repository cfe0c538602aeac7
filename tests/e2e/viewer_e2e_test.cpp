// The main road end to end: kova-hostd with its agent on the synthetic
// display, and kova-viewer decoding what it receives over loopback QUIC.
#include <gtest/gtest.h>

#include <spng.h>

#include "e2e_support.hpp"
#include "xvfb.hpp"
#include "kova_test/time_bar.hpp"

namespace {

using namespace kova_e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A development host on the synthetic display, its agent logging what the
// fake platform injects.
struct SyntheticHost {
  HostFiles files;
  std::optional<Process> hostd;
  DevHost host;

  bool start() {
    files.with_agent();
    hostd.emplace(files.hostd_args(), std::map<std::string, std::string>{
                                          {"KOVA_HOST_DEV_PASSWORD", kPassword},
                                          {"KOVA_LOG", "info,kova_host::agent::fake=debug"}});
    if (!hostd->wait_for("development host", kStartLimit) || !hostd->wait_for(kAgentAdmitted, kStartLimit)) {
      return false;
    }
    auto h = dev_host(hostd->output());
    if (!h) return false;
    host = *h;
    return true;
  }

  Ran viewer(std::vector<std::string> extra) const {
    std::vector<std::string> a = {kViewer.string(), "--host", fmt::format("127.0.0.1:{}", host.port), "--host-key",
                                  host.key, "--keys", files.keys.string(), "--password", kPassword, "--decode"};
    a.insert(a.end(), extra.begin(), extra.end());
    return run(a, 90s);
  }
};

// The lines of `log` that contain `text`.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Ten seconds of the synthetic display: pictures decode from the first key
// frame on and every time bar reads; a picture lost on the way (loopback UDP
// can drop under load) is followed by a key frame; the viewer's key and click
// reach the fake platform, which logs their kind and never their content.
// (Rate, latency and losses are measured by the BarLatency benchmark: timing
// checks here would fail on a loaded machine.)
TEST(ViewerE2e, SyntheticDisplayDecodesEveryPicture) {
  NEED(kHostd, kAgent, kViewer);
  SyntheticHost h;
  ASSERT_TRUE(h.start()) << h.hostd->output();
  const auto v = h.viewer({"--stay", "10", "--fps", "30", "--send-input"});
  const auto f = video_fields(v.out);
  ASSERT_FALSE(f.empty()) << v.out << h.hostd->output();
  EXPECT_GT(number(f, "frames_decoded"), 0) << v.out;
  EXPECT_GE(number(f, "key_frames"), 1) << v.out;
  EXPECT_EQ(number(f, "decode_errors"), 0) << v.out;
  if (number(f, "frames_lost") > 0) {
    ASSERT_TRUE(decoded_cleanly(v.code, f)) << v.out << h.hostd->output();
    EXPECT_GE(number(f, "key_frames"), 2) << v.out;
  } else {
    ASSERT_EQ(v.code, 0) << v.out << h.hostd->output();
    EXPECT_EQ(number(f, "bars_unread"), 0) << v.out;
    EXPECT_EQ(number(f, "bars_read"), number(f, "frames_decoded")) << v.out;
  }
  EXPECT_GT(number(f, "fps"), 0) << v.out;
  EXPECT_EQ(f.at("size"), "1280x720");

  ASSERT_TRUE(h.hostd->wait_for("fake inject", 5s)) << h.hostd->output();
  const auto injected = lines_with(h.hostd->output(), "fake inject");
  const auto kind = [&](const std::string& k) {
    return std::any_of(injected.begin(), injected.end(),
                       [&](const std::string& l) { return l.find("event=" + k) != std::string::npos; });
  };
  EXPECT_TRUE(kind("key")) << h.hostd->output();
  EXPECT_TRUE(kind("button")) << h.hostd->output();
  for (const auto& l : injected) {
    // Neither the key's usage nor the typed text shows.
    EXPECT_EQ(l.find("kova"), l.find("kova_host")) << l;
    EXPECT_EQ(l.find("458756"), std::string::npos) << l;  // 0x00070004
  }
}

// Everything the host sends is dropped for 200 ms: the viewer asks for a key
// frame and pictures come back after the loss. (How soon is measured by the
// BarLatency benchmark.)
TEST(ViewerE2e, KeyFrameRequestRecoversFromForcedLoss) {
  NEED(kHostd, kAgent, kViewer);
  SyntheticHost h;
  ASSERT_TRUE(h.start()) << h.hostd->output();
  const auto v = h.viewer({"--stay", "6", "--fps", "30", "--drop", "1500+200"});
  const auto f = video_fields(v.out);
  ASSERT_TRUE(decoded_cleanly(v.code, f)) << v.out << h.hostd->output();
  EXPECT_GT(number(f, "frames_lost"), 0) << v.out;
  EXPECT_GT(number(f, "key_requests"), 0) << v.out;
  EXPECT_GE(number(f, "key_frames"), 2) << v.out;
  EXPECT_GE(number(f, "recovery_ms"), 0) << v.out;
}

// The viewer's first settings travel in its hello: a viewer asking for 10
// frames a second gets about 10 from its first picture on (the synthetic
// display runs at 60), and the host's statistics name 10 as the limit.
TEST(ViewerE2e, HelloSettingsCapTheFrameRateFromTheStart) {
  NEED(kHostd, kAgent, kViewer);
  SyntheticHost h;
  ASSERT_TRUE(h.start()) << h.hostd->output();
  const auto v = h.viewer({"--stay", "6", "--fps", "10"});
  const auto f = video_fields(v.out);
  ASSERT_TRUE(decoded_cleanly(v.code, f)) << v.out << h.hostd->output();
  const double fps = std::stod(f.at("fps"));
  RecordProperty("viewer_fps", f.at("fps"));
  EXPECT_GT(fps, 5.0) << v.out;
  EXPECT_LT(fps, 13.0) << v.out;
  const auto stats = result_values(v.out, "host_stats");
  ASSERT_FALSE(stats.empty()) << v.out;
  for (const auto& line : stats) {
    const auto at = line.find("fps_limit=");
    ASSERT_NE(at, std::string::npos) << line;
    // Never above the viewer's 10 (0 until the flow first publishes its
    // target).
    EXPECT_LE(std::stoul(line.substr(at + 10)), 10u) << line;
  }
  EXPECT_NE(stats.back().find("fps_limit=10"), std::string::npos) << v.out;
}

// A saved picture is an RGBA PNG of the stream's size whose time bar reads.
TEST(ViewerE2e, SavedPictureShowsTheTimeBar) {
  NEED(kHostd, kAgent, kViewer);
  SyntheticHost h;
  ASSERT_TRUE(h.start()) << h.hostd->output();
  const fs::path png = h.files.tmp.path() / "picture.png";
  const auto v = h.viewer({"--stay", "3", "--fps", "30", "--save-png", png.string(), "--frame", "10"});
  ASSERT_TRUE(decoded_cleanly(v.code, video_fields(v.out))) << v.out << h.hostd->output();
  EXPECT_EQ(video_fields(v.out)["png"], "saved") << v.out;

  const std::string file = slurp(png);
  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_NE(ctx, nullptr);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, 1280u);
  EXPECT_EQ(ihdr.height, 720u);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(ihdr.bit_depth, 8);
  std::size_t size = 0;
  ASSERT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size), 0);
  std::vector<std::uint8_t> rgba(size);
  ASSERT_EQ(spng_decode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);  // to BGRA
  const auto t = kova_test::read_time_bar(rgba, ihdr.width, ihdr.height);
  ASSERT_TRUE(t.has_value());
  // Drawn within the last minute.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LT(static_cast<std::int64_t>(now) - static_cast<std::int64_t>(*t), 60'000);
}

// A picture the stay does not reach is no success: the viewer exits 1 and
// says which picture and which file; the round trips of its PINGs print as
// ping= either way.
TEST(ViewerE2e, PictureNotReachedFailsAndPingsPrintTheirRoundTrips) {
  NEED(kHostd, kAgent, kViewer);
  SyntheticHost h;
  ASSERT_TRUE(h.start()) << h.hostd->output();
  const fs::path png = h.files.tmp.path() / "never.png";
  const auto v = h.viewer({"--stay", "2", "--fps", "30", "--ping", "100", "--save-png", png.string(), "--frame",
                           "100000"});
  EXPECT_EQ(v.code, 1) << v.out;
  EXPECT_NE(v.out.find("kova-viewer: picture 100000 was not decoded during the stay, so " + png.string() +
                       " was not written"),
            std::string::npos)
      << v.out;
  EXPECT_FALSE(fs::exists(png));
  const std::string ping = result_value(v.out, "ping");
  std::map<std::string, std::string> f;
  std::istringstream words(ping);
  for (std::string w; words >> w;) {
    if (const auto eq = w.find('='); eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
  }
  EXPECT_GE(number(f, "sent"), 10) << v.out;
  EXPECT_GT(number(f, "answered"), 0) << v.out;
  EXPECT_GT(number(f, "rtt_p50_ms"), 0) << v.out;
  EXPECT_LE(number(f, "rtt_min_ms"), number(f, "rtt_max_ms")) << v.out;
}

}  // namespace

namespace {

// The real platform on an X server of the test's own: a test X client shows
// the synthetic picture over the whole screen every 16 ms, the daemon spawns
// the real agent, which captures and encodes the screen; the viewer decodes
// it and reads the time bar, and its key and click arrive at the window.
TEST(ViewerE2e, RealX11CaptureCarriesTheTimeBarAndInput) {
  NEED(kHostd, kAgent, kViewer, fs::path(KOVA_E2E_X11_PICTURE));
  std::optional<kova_test::Xvfb> xvfb;
  try {
    xvfb.emplace("1280x720x24");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no X server: " << e.what();
  }
  Process picture({KOVA_E2E_X11_PICTURE}, {{"DISPLAY", xvfb->name()}});
  ASSERT_TRUE(picture.wait_for("ready", 30s)) << picture.output();

  HostFiles f;
  f.with_agent();
  std::vector<std::string> args = {kHostd.string(), "--dev",           "--no-lan",       "--spawn-children",
                                   "--bin-dir",     f.bin.string(),    "--data-dir",     f.data.string()};
  Process hostd(args, {{"DISPLAY", xvfb->name()}, {"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto host = dev_host(hostd.output());
  ASSERT_TRUE(host);

  const auto v = run({kViewer.string(), "--host", fmt::format("127.0.0.1:{}", host->port), "--host-key", host->key,
                      "--keys", f.keys.string(), "--password", kPassword, "--decode", "--stay", "8", "--fps", "30",
                      "--send-input"},
                     90s);
  const auto fields = video_fields(v.out);
  EXPECT_GT(number(fields, "frames_decoded"), 0) << v.out;
  if (number(fields, "frames_lost") > 0) {
    ASSERT_TRUE(decoded_cleanly(v.code, fields)) << v.out << hostd.output();
  } else {
    ASSERT_EQ(v.code, 0) << v.out << hostd.output();
    EXPECT_EQ(number(fields, "bars_read"), number(fields, "frames_decoded")) << v.out;
  }
  EXPECT_EQ(fields.at("size"), "1280x720") << v.out;

  // The click went to the middle of the only display, where the window is.
  EXPECT_TRUE(picture.wait_for("KeyPress keycode=", 10s)) << picture.output() << hostd.output();
  EXPECT_TRUE(picture.wait_for("ButtonPress button=1 x=640 y=360", 10s)) << picture.output() << hostd.output();
}

}  // namespace
