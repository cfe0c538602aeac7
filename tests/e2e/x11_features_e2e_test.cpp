// The features that meet the desktop, with the real agent on an X server of
// the test's own: the viewer's clipboard lands on the X CLIPBOARD selection
// (read back with xclip), what an X client puts there reaches the viewer,
// and a screenshot is the PNG of the screen. The cases share one host.
#include <gtest/gtest.h>

#include <spng.h>

#include <array>
#include <random>

#include "e2e_support.hpp"
#include "screenshot_check.hpp"
#include "kova_trust/crypto/blake3.hpp"
#include "xvfb.hpp"

namespace {

using namespace kova_e2e;

const fs::path kXclip = "/usr/bin/xclip";

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xffffffffu;
  for (const auto b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG of random pixels that is exactly `size` bytes long: the image, then
// a text chunk that fills it up before the end chunk.
std::vector<std::uint8_t> png_of_size(std::size_t size) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = 64;
  ihdr.height = 64;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  std::mt19937 rng(7);
  std::vector<std::uint8_t> pixels(64 * 64 * 4);
  for (auto& p : pixels) p = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> png;
  if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    std::size_t len = 0;
    int error = 0;
    void* buf = spng_get_png_buffer(ctx, &len, &error);
    png.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    std::free(buf);
  }
  spng_ctx_free(ctx);
  constexpr std::size_t kEnd = 12;            // the IEND chunk
  constexpr std::string_view kKey = "Comment";  // then a 0, then the text
  const std::size_t overhead = 12 + kKey.size() + 1;
  if (png.size() < kEnd || png.size() + overhead > size) return {};
  std::vector<std::uint8_t> chunk;
  const std::size_t length = size - png.size() - 12;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(length >> shift));
  for (const char c : std::string_view("tEXt")) chunk.push_back(static_cast<std::uint8_t>(c));
  chunk.insert(chunk.end(), kKey.begin(), kKey.end());
  chunk.push_back(0);
  chunk.resize(8 + length, 'k');
  const std::uint32_t crc = crc32(std::span(chunk).subspan(4));
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
  png.insert(png.end() - kEnd, chunk.begin(), chunk.end());
  return png;
}

std::string hex_blake3(std::span<const std::uint8_t> bytes) {
  std::string hex;
  for (const auto b : kova_trust::crypto::blake3_hash(bytes)) hex += fmt::format("{:02x}", b);
  return hex;
}

// kova-hostd with the real agent on an Xvfb of its own, and a window that
// shows the synthetic picture (with its time bar) over the whole screen.
class X11Host {
 public:
  X11Host() {
    try {
      xvfb_.emplace("1280x720x24");
    } catch (const std::exception& e) {
      failure_ = std::string("no X server: ") + e.what();
      return;
    }
    picture_.emplace(std::vector<std::string>{KOVA_E2E_X11_PICTURE}, std::map<std::string, std::string>{{"DISPLAY", display()}});
    if (!picture_->wait_for("ready", 30s)) {
      failure_ = "the picture window did not show: " + picture_->output();
      return;
    }
    fs::create_directories(home_);
    files_.with_agent();
    hostd_.emplace(std::vector<std::string>{kHostd.string(), "--dev", "--no-lan", "--spawn-children", "--bin-dir",
                                            files_.bin.string(), "--data-dir", files_.data.string()},
                   std::map<std::string, std::string>{{"DISPLAY", display()},
                                                      {"KOVA_HOST_DEV_PASSWORD", kPassword},
                                                      {"KOVA_WORKER_ROOT", home_.string()}});
    if (!hostd_->wait_for("development host", kStartLimit) || !hostd_->wait_for(kAgentAdmitted, kStartLimit)) {
      failure_ = "the host did not start";
      return;
    }
    if (auto h = dev_host(hostd_->output())) desktop_host_ = *h;
  }

  // Empty when the host runs.
  const std::string& failure() const { return failure_; }
  std::string log() const { return hostd_ ? hostd_->output() : failure_; }
  std::string display() const { return xvfb_->name(); }
  const fs::path& scratch() const { return files_.tmp.path(); }

  std::vector<std::string> viewer_args(std::vector<std::string> extra) const {
    return files_.viewer_args(desktop_host_, kPassword, std::move(extra));
  }
  Ran viewer(std::vector<std::string> extra) const { return run(viewer_args(std::move(extra)), 90s); }

  // The CLIPBOARD selection as `target`, polled until it equals `want` or
  // `limit` has passed; the last content read.
  std::string clipboard_until(const std::string& target, const std::string& want, Clock::duration limit) const {
    const auto deadline = Clock::now() + limit;
    std::string got;
    do {
      Process xclip({kXclip.string(), "-o", "-selection", "clipboard", "-t", target}, {{"DISPLAY", display()}});
      if (xclip.wait_exit(10s) == 0) {
        xclip.wait_for("\x01never", 200ms);
        got = xclip.output();
        if (got == want) return got;
      }
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return got;
  }

 private:
  std::optional<kova_test::Xvfb> xvfb_;
  std::optional<Process> picture_;
  HostFiles files_;
  fs::path home_ = files_.tmp.path() / "home";
  std::optional<Process> hostd_;
  DevHost desktop_host_;
  std::string failure_;
};

class X11FeaturesE2e : public testing::Test {
 public:
  static void SetUpTestSuite() {
    if (built(kHostd) && built(kAgent) && built(kViewer) && built(kWorker) && built(KOVA_E2E_X11_PICTURE) &&
        built(kXclip)) {
      desktop_host_ = std::make_unique<X11Host>();
    }
  }
  static void TearDownTestSuite() { desktop_host_.reset(); }

 protected:
  void SetUp() override {
    NEED(kHostd, kAgent, kViewer, kWorker, fs::path(KOVA_E2E_X11_PICTURE), kXclip);
    ASSERT_TRUE(desktop_host_);
    if (desktop_host_->failure().starts_with("no X server")) GTEST_SKIP() << desktop_host_->failure();
    ASSERT_TRUE(desktop_host_->failure().empty()) << desktop_host_->log();
  }
  static std::unique_ptr<X11Host> desktop_host_;
};

std::unique_ptr<X11Host> X11FeaturesE2e::desktop_host_;

// A short text goes inline in the offer, a long one on a BLOB stream the
// host asks for; either way the X clipboard then holds exactly that text.
TEST_F(X11FeaturesE2e, ViewerTextLandsOnTheXClipboard) {
  std::string long_text;
  for (int i = 0; long_text.size() < 20'000; ++i) long_text += fmt::format("line {} of a long clipboard text\n", i);
  for (const std::string& text : {std::string("kova clipboard from the viewer"), long_text}) {
    const auto v = desktop_host_->viewer({"--clip-text", text});
    ASSERT_EQ(v.code, 0) << v.out << desktop_host_->log();
    EXPECT_EQ(result_value(v.out, "clip_offered"), "text/plain;charset=utf-8") << v.out;
    EXPECT_EQ(result_values(v.out, "clip_sent").size(), text.size() > 16'384 ? 1u : 0u) << v.out;
    EXPECT_EQ(desktop_host_->clipboard_until("UTF8_STRING", text, 20s), text) << v.out << desktop_host_->log();
  }
}

// A 20,000-byte PNG offered by the viewer is on the X clipboard as
// image/png, byte for byte.
TEST_F(X11FeaturesE2e, ViewerPngLandsOnTheXClipboardAsTheSameBytes) {
  const auto png = png_of_size(20'000);
  ASSERT_EQ(png.size(), 20'000u);
  const fs::path file = desktop_host_->scratch() / "offered.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), 20'000);
  const auto v = desktop_host_->viewer({"--clip-image", file.string()});
  ASSERT_EQ(v.code, 0) << v.out << desktop_host_->log();
  EXPECT_EQ(result_value(v.out, "clip_sent"), "image/png 20000") << v.out;
  const std::string want(png.begin(), png.end());
  const std::string got = desktop_host_->clipboard_until("image/png", want, 20s);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << v.out << desktop_host_->log();
}

// What an X client puts on the clipboard reaches a viewer that watches the
// screen (the agent looks at the clipboard while it streams): a text inline,
// a PNG on a BLOB stream the viewer asks for. The client owns the selection
// before the viewer comes, so the offer the viewer reads is the client's.
TEST_F(X11FeaturesE2e, HostClipboardReachesTheViewer) {
  const auto png = png_of_size(20'000);
  struct Case {
    std::string target;
    std::string content;
  };
  for (const Case& c : {Case{"UTF8_STRING", "kova clipboard from the x server"},
                        Case{"image/png", std::string(png.begin(), png.end())}}) {
    const fs::path file = desktop_host_->scratch() / "x-clipboard";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    // xclip owns the selection until another client takes it.
    Process owner({kXclip.string(), "-quiet", "-selection", "clipboard", "-t", c.target, "-i", file.string()},
                  {{"DISPLAY", desktop_host_->display()}});
    ASSERT_TRUE(owner.wait_for("Waiting for selection requests", 10s)) << owner.output();
    // --read-clip alone asks for what the host's clipboard offer needs.
    Process viewer(desktop_host_->viewer_args({"--read-clip"}));
    ASSERT_EQ(viewer.wait_exit(60s), 0) << viewer.output() << owner.output() << desktop_host_->log();
    const auto out = viewer.output();
    EXPECT_EQ(result_value(out, "clip_formats"), "1") << out;
    if (c.target == "image/png") {
      EXPECT_EQ(result_value(out, "clip_mime"), "image/png") << out;
      EXPECT_EQ(result_value(out, "clip_bytes"), "20000") << out;
      EXPECT_EQ(result_value(out, "clip_blake3"), hex_blake3(png)) << out;
    } else {
      EXPECT_EQ(result_value(out, "clip_text"), c.content) << out;
    }
  }
}

// A screenshot is a PNG of the whole X screen: the picture on it, with the
// time bar drawn a moment ago.
TEST_F(X11FeaturesE2e, ScreenshotIsThePngOfTheScreen) {
  const fs::path file = desktop_host_->scratch() / "screenshot.png";
  const auto v = desktop_host_->viewer({"--screenshot", file.string()});
  ASSERT_EQ(v.code, 0) << v.out << desktop_host_->log();
  EXPECT_EQ(result_value(v.out, "size"), "1280x720") << v.out;
  const std::string png = slurp(file);
  EXPECT_EQ(result_value(v.out, "bytes"), std::to_string(png.size())) << v.out;
  const auto drawn = screenshot_bar(png, 1280, 720);
  ASSERT_TRUE(drawn.has_value()) << "the screenshot is not a 1280x720 PNG with a time bar";
  EXPECT_LT(ms_since(*drawn), 60'000);
}

}  // namespace
