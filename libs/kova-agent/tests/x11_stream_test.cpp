// The built agent on an X server of the test's own: a scripted service asks
// for a video stream, the frames it gets decode to what a test client drew,
// and stopping the stream ends them.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "fake_service.hpp"
#include "kova_agent/ipc_types.hpp"
#include "kova_test/rt.hpp"
#include "xvfb.hpp"

// The test's own environment, which Agent copies for its child with two variables replaced.
extern char** environ;

namespace kova_agent {
namespace {

namespace codec = kova_host::ipc::codec;
namespace ipc = kova_wire::compact::ipc;
using testing::FakeService;
using namespace std::chrono_literals;

// A test client filling rectangles on the root window.
class Painter {
 public:
  // The constructor throws when the display can't be opened, so a constructed Painter has a live
  // connection.
  explicit Painter(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
    if (dpy_ == nullptr) throw std::runtime_error("painter cannot connect");
    gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
  }
  ~Painter() {
    // The context goes first, because freeing it needs the connection that the next call closes.
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    // The value is used directly as a pixel, so 0xff0000 is red on the test's 24-bit screen.
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, x, y, w, h);
    // Waits until the server has carried out the fill. A caller may therefore start the agent, or
    // expect new frames, as soon as fill returns.
    XSync(dpy_, False);
  }

 private:
  ::Display* dpy_;
  GC gc_;
};

// The agent program with DISPLAY set, killed by its pid if it outlives the test.
class Agent {
 public:
  Agent(const std::string& ipc_path, const std::string& display) {
    char tmpl[] = "/tmp/kova-agent-x11-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The agent's stderr goes to a file in the temporary directory, where err() reads it; stdout
    // stays inherited.
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{KOVA_AGENT_PROGRAM, "--ipc", ipc_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"DISPLAY=" + display, "KOVA_LOG=kova_host::agent=debug"};
    // Inherited DISPLAY and KOVA_LOG entries are left out, so the child sees one value for each:
    // the one set above.
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("DISPLAY=") && !v.starts_with("KOVA_LOG=")) env.emplace_back(v);
    }
    // Pointers are taken once env is complete. Adding a string later could reallocate the vector
    // and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KOVA_AGENT_PROGRAM, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Agent() {
    // Once wait() has set status_, the child is already reaped and its pid may belong to another
    // process, so it must not be signalled again.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // This removes the stderr file too, so err() has to be called while the Agent still exists.
    std::filesystem::remove_all(dir_);
  }
  std::string err() const {
    std::ifstream in(dir_ + "/err");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The exit status; -1 when it did not end within 30 s (then killed).
  int wait() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    int st = 0;
    // With WNOHANG a result of 0 means the child still runs, so the loop polls every 5 ms and can
    // keep its deadline.
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        status_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Death by a signal also gives -1, which keeps a crash apart from a normal exit with status 0.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return *status_;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An H.264 decoder; `rgb_at` reads a decoded pixel back as RGB (BT.709, video range).
class Decoder {
 public:
  Decoder() {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    // Asks the codec not to hold pictures back, since decode() looks for a picture right after
    // each packet.
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    EXPECT_EQ(avcodec_open2(ctx_, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr), 0);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // True when the access unit gave a picture.
  bool decode(std::span<const std::uint8_t> data) {
    // Allocates the zeroed padding behind the data that libavcodec's parsers may read into; the
    // span itself promises none.
    av_new_packet(packet_, static_cast<int>(data.size()));
    std::copy(data.begin(), data.end(), packet_->data);
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    // A decoder that needs more input returns an error code here, which decode() reports as false.
    // The picture stays in frame_ until a later call replaces it, so the size and pixel readers
    // are meant for use after a true result.
    return avcodec_receive_frame(ctx_, frame_) == 0;
  }
  int width() const { return frame_->width; }
  int height() const { return frame_->height; }
  // The chroma planes have half the width and height, hence x / 2 and y / 2, and rows are linesize
  // bytes apart, which may exceed the width. For red, Y 63, U 102, V 240 become 47, -26, 112. The
  // sums are about 255.5, 0.6 and -0.2, which clamp and truncate to 255, 0, 0.
  std::array<int, 3> rgb_at(int x, int y) const {
    const double Y = frame_->data[0][y * frame_->linesize[0] + x] - 16.0;
    const double U = frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2] - 128.0;
    const double V = frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2] - 128.0;
    auto c = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 255.0)); };
    return {c(1.164 * Y + 1.793 * V), c(1.164 * Y - 0.213 * U - 0.533 * V), c(1.164 * Y + 2.112 * U)};
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// Lossy coding and colour conversion shift values, so each channel may be off by 40: a wanted 255
// accepts 215 and up.
bool near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 40) return false;
  return true;
}

ipc::ServiceMessage start_stream() {
  ipc::StreamConfig c;
  c.stream = 1;
  c.epoch = 6;
  c.display = 0;  // no such display: the main one
  c.decoders = {1};
  c.fps = 30;
  c.bitrate = 2'000'000;
  return ipc::StartStream{1, c};
}

// What serve() saw, checked later by the test body. The fatal gtest assertions contain a plain
// return, which a coroutine can't have.
struct Outcome {
  std::optional<ipc::StreamStarted> started;
  std::optional<ipc::StreamFailed> failed;
  bool first_picture = false;   // the key frame shows the first drawing
  bool second_picture = false;  // a later frame shows the second drawing
  std::size_t after_stop = 0;   // frames that came after the stop had settled
  std::string note;
};

// Plays the service's side in order: handshake, lease, stream, second drawing, stop, exit. A
// missing handshake message returns early with started empty, which the test reports; no Exit is
// sent then, and the Agent destructor kills the program.
boost::asio::awaitable<Outcome> serve(FakeService& service, kova_rt::Clock& clock, Painter& painter) {
  Outcome out;
  auto link = co_await service.accept();
  auto hello = co_await codec::read_agent_message_before(link, clock.now() + 20s, clock);
  if (!hello) co_return out;
  co_await codec::write_service_message(link, testing::accepted());
  link.set_max_frame_length(codec::kMaxFrameAfterAuth);
  co_await codec::write_service_message(link, ipc::LeaseGranted{1});
  // The lease's opening notices, then the stream.
  for (bool layout = false; !layout;) {
    // Other messages are read and dropped until the display notice comes; each read gets a fresh
    // 20 s.
    auto m = co_await codec::read_agent_message_before(link, clock.now() + 20s, clock);
    if (!m) co_return out;
    layout = std::holds_alternative<ipc::DisplaysChanged>(*m);
  }
  co_await codec::write_service_message(link, start_stream());

  Decoder decoder;
  bool drew_second = false;
  // One deadline covers the whole loop, so a steady flow of unsuitable frames can't prolong the
  // test.
  const auto until = clock.now() + 30s;
  // Frames may come before StreamStarted: the capture sends as soon as it runs.
  while (clock.now() < until && !(out.second_picture && out.started)) {
    auto m = co_await codec::read_agent_message_before(link, until, clock);
    if (!m) break;
    out.note += " m" + std::to_string(m->index());
    if (auto* s = std::get_if<ipc::StreamStarted>(&*m)) out.started = *s;
    if (auto* f = std::get_if<ipc::StreamFailed>(&*m)) {
      out.failed = *f;
      break;
    }
    auto* frame = std::get_if<ipc::VideoFrame>(&*m);
    if (!frame || !decoder.decode(frame->data)) continue;
    if (!drew_second) {
      // The first decoded picture must be a key frame of the full screen size. Point (80, 60) lies
      // in the red rectangle, which spans x 40 to 139 and y 30 to 109, and (250, 200) lies on the
      // blue ground.
      out.first_picture = (frame->flags & ipc::kFrameKey) && decoder.width() == 320 && decoder.height() == 240 &&
                          near(decoder.rgb_at(80, 60), {255, 0, 0}) && near(decoder.rgb_at(250, 200), {0, 0, 255});
      if (!out.first_picture) {
        const auto a = decoder.rgb_at(80, 60), b = decoder.rgb_at(250, 200);
        out.note = "first frame: " + std::to_string(decoder.width()) + "x" + std::to_string(decoder.height()) +
                   " flags " + std::to_string(frame->flags) + " rgb " + std::to_string(a[0]) + "," +
                   std::to_string(a[1]) + "," + std::to_string(a[2]) + " / " + std::to_string(b[0]) + "," +
                   std::to_string(b[1]) + "," + std::to_string(b[2]);
        break;
      }
      // The green rectangle is drawn after the first picture was checked, so seeing it proves that
      // later screen changes reach the stream. Its centre is (240, 50), the point tested below;
      // frames captured before the fill fail that test and are passed over.
      painter.fill(200, 20, 80, 60, 0x00ff00);
      drew_second = true;
    } else if (near(decoder.rgb_at(240, 50), {0, 255, 0})) {
      out.second_picture = true;
    }
  }

  // Failed checks leave the loop by break and arrive here too, so the agent is still told to stop
  // and exit.
  co_await codec::write_service_message(link, ipc::StopStream{1});
  // What was queued before the stop may still come; then nothing more.
  for (auto settle = clock.now() + 500ms; clock.now() < settle;) {
    if (!co_await codec::read_agent_message_before(link, settle, clock)) break;
  }
  // Changes the screen again, because a capture that still ran might send nothing for an unchanged
  // picture and go unnoticed.
  painter.fill(0, 0, 100, 100, 0xffffff);
  for (auto quiet = clock.now() + 1s; clock.now() < quiet;) {
    auto m = co_await codec::read_agent_message_before(link, quiet, clock);
    if (!m) break;
    if (std::holds_alternative<ipc::VideoFrame>(*m)) ++out.after_stop;
  }
  co_await codec::write_service_message(link, ipc::Exit{});
  co_return out;
}

// The first drawing is finished before the agent starts, so the first frame can show it. Locals
// are destroyed in reverse order: the agent ends before the service, and the painter disconnects
// before the X server goes away.
TEST(AgentX11Stream, StreamShowsWhatWasDrawnUntilStopped) {
  kova_test::Xvfb xvfb("320x240x24");
  Painter painter(xvfb.name());
  painter.fill(0, 0, 320, 240, 0x0000ff);
  painter.fill(40, 30, 100, 80, 0xff0000);

  auto rt = kova_rt::testing::make_runtime();
  FakeService service(*rt);
  Agent agent(service.path(), xvfb.name());
  const Outcome out = kova_rt::testing::run(*rt, serve(service, rt->clock(), painter));

  // Checked first, since a failure message ends the loop in serve() and would otherwise show up as
  // a missing start.
  ASSERT_FALSE(out.failed) << out.failed->error;
  ASSERT_TRUE(out.started) << "messages:" << out.note << "\n" << agent.err();
  EXPECT_EQ(*out.started, (ipc::StreamStarted{1, 6, 1, 1, 8, false, 320, 240, "VideoToolbox H.264 (software)", true}));
  EXPECT_TRUE(out.first_picture) << out.note;  // the received message kinds, or what the key frame showed
  EXPECT_TRUE(out.second_picture);
  EXPECT_EQ(out.after_stop, 0u);
  EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace kova_agent
