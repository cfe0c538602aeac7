// The X11 pasteboard on an Xvfb of the test's own, with `xclip` as the other
// client: copies there are announced once, our writes read back there and are
// not announced, file lists travel as text/uri-list, and large data goes
// through INCR both ways.
#include "kova_host_macos/linux/x11_pasteboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "kova_host_macos/clipboard.hpp"
#include "kova_host_macos/png.hpp"
#include "kova_test/child_env.hpp"
#include "xvfb.hpp"

namespace kova_host_macos::clipboard {
namespace {

// Cuts the list at the next colon on each pass. With "/a:/b" the first pass tests /a/xclip and
// leaves "/b"; the second finds no colon, tests /b/xclip and then gives up.
bool xclip_installed() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/xclip").c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// `xclip -i` in the foreground owning the selection with `data` as `target`;
// ended by its PID.
class XclipIn {
 public:
  // The data goes to a temporary file that becomes the child's standard input, so nobody has to
  // feed a pipe while xclip reads. The offset is rewound before the fork, since the child shares
  // it and would otherwise start at the end of the file.
  XclipIn(const std::string& display, const std::string& target, const std::vector<std::uint8_t>& data) {
    char tmpl[] = "/tmp/kova-xclip-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    file_ = tmpl;
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      throw std::runtime_error("temp file");
    ::lseek(fd, 0, SEEK_SET);
    // Environment and arguments are built before fork(), so the child has no strings or containers
    // to build before exec.
    const kova_test::ChildEnv env({{"DISPLAY", display}}, {});
    const char* const argv[] = {"xclip", "-quiet", "-i", "-selection", "clipboard", "-t", target.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with a test process that dies
      ::dup2(fd, 0);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execvpe("xclip", const_cast<char* const*>(argv), env.envp());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~XclipIn() {
    // An xclip that has already ended after losing the selection stays a zombie until waitpid, so
    // its PID cannot have been reused and the signal hits no other process. The file is removed
    // once the child is gone.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove(file_);
  }

 private:
  pid_t pid_ = -1;
  std::string file_;
};

// `xclip -o` of `target`: its output, or none when it failed or took too long.
std::optional<std::vector<std::uint8_t>> xclip_out(const std::string& display, const std::string& target) {
  int fds[2];
  // Close-on-exec drops the child's own pipe descriptors at exec and leaves only the copy made as
  // its standard output. With the parent's write end closed too, the read loop sees end of file
  // when xclip ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const kova_test::ChildEnv env({{"DISPLAY", display}}, {});
  const char* const argv[] = {"xclip", "-o", "-selection", "clipboard", "-t", target.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execvpe("xclip", const_cast<char* const*>(argv), env.envp());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::vector<std::uint8_t> out;
  // One deadline for the whole transfer: each pass polls for the time that is left, so a client
  // that trickles data cannot stretch it past 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool timed_out = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      timed_out = true;
      break;
    }
    std::uint8_t buf[65536];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Bytes already read do not count without exit status 0, so a failed request gives none and not
  // an empty vector.
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> as_bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// A PNG of noise, about 1.4 MB: more than one request of the X server holds.
std::vector<std::uint8_t> noisy_png() {
  // 600 x 600 x 4 makes 1,440,000 bytes, and noise hardly compresses, so the PNG stays about that
  // large. The fixed seed gives the same picture on each run.
  const std::uint32_t w = 600, h = 600;
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  std::mt19937 rng(7);
  for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
  return *png::encode_rgba(w, h, rgba);
}

class X11PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp with the pointers still null; TearDown runs all the same, and
    // resetting a null pointer does nothing.
    if (!xclip_installed()) GTEST_SKIP() << "xclip is not installed";
    xvfb_ = std::make_unique<kova_test::Xvfb>("64x64x24");
    X11PasteboardOptions options;
    options.convert_wait = std::chrono::seconds(10);  // xclip on a busy machine
    auto board = make_x11_pasteboard(xvfb_->name(), options);
    ASSERT_TRUE(board) << board.error();
    board_ = *board;
    clipboard_ = std::make_unique<Clipboard>(board_);
  }
  void TearDown() override {
    // Both references go while the X server still runs: xvfb_ is destroyed with the fixture
    // object, after TearDown.
    clipboard_.reset();
    board_.reset();
  }

  // Watch ticks until one reports or `wait` passed; every report seen.
  std::vector<std::vector<std::string>> watch_for(std::chrono::milliseconds wait, bool stop_at_first = true) {
    std::vector<std::vector<std::string>> seen;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      clipboard_->watch([&](std::vector<std::string> offered) { seen.push_back(std::move(offered)); });
      // With stop_at_first off the loop runs for the full wait, which is how a test shows that no
      // report, or no second one, comes.
      if (stop_at_first && !seen.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  }

  std::unique_ptr<kova_test::Xvfb> xvfb_;
  std::shared_ptr<X11Pasteboard> board_;
  std::unique_ptr<Clipboard> clipboard_;
};

TEST_F(X11PasteboardTest, CopyElsewhereIsAnnouncedOnceAndOurWriteNever) {
  {
    // The inner scope keeps this object through the read and our write, so the write takes the
    // selection from a live owner.
    XclipIn copy(xvfb_->name(), "UTF8_STRING", as_bytes("from xclip"));
    EXPECT_EQ(watch_for(std::chrono::seconds(10)), (std::vector<std::vector<std::string>>{{"text/plain"}}));
    EXPECT_TRUE(watch_for(std::chrono::milliseconds(300), false).empty());
    auto text = clipboard_->read("text/plain");
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, as_bytes("from xclip"));
    EXPECT_EQ(clipboard_->read("text/html").error().text(), "no text/html on the clipboard");

    // Our write takes the selection over: xclip ends, nothing is announced.
    const auto viewer_text = as_bytes("from a viewer"), viewer_html = as_bytes("<b>v</b>");
    const ItemView items[] = {{"text/plain", viewer_text}, {"text/html", viewer_html}};
    ASSERT_TRUE(clipboard_->write(items));
  }
  EXPECT_TRUE(watch_for(std::chrono::milliseconds(400), false).empty());
  // This thread is blocked in xclip_out while xclip asks for the data, so the answer has to come
  // from outside it.
  EXPECT_EQ(xclip_out(xvfb_->name(), "UTF8_STRING"), as_bytes("from a viewer"));
  EXPECT_EQ(xclip_out(xvfb_->name(), "text/html"), as_bytes("<b>v</b>"));
  const auto targets = xclip_out(xvfb_->name(), "TARGETS");
  ASSERT_TRUE(targets);
  const std::string list(targets->begin(), targets->end());
  EXPECT_NE(list.find("io.orvane.kova.host.remote-clip"), std::string::npos) << list;
  EXPECT_NE(list.find("UTF8_STRING"), std::string::npos) << list;
  EXPECT_TRUE(watch_for(std::chrono::milliseconds(200), false).empty());
}

TEST_F(X11PasteboardTest, FileListsBothWays) {
  const auto list = as_bytes("file:///kova-absent/x\r\nfile:///c d/e\r\n");
  const ItemView files[] = {{"text/uri-list", list}};
  ASSERT_TRUE(clipboard_->write(files));
  // Other clients get the space in "c d" percent-encoded and no line break after the last entry;
  // our own read() gives the decoded form back.
  EXPECT_EQ(xclip_out(xvfb_->name(), "text/uri-list"), as_bytes("file:///kova-absent/x\r\nfile:///c%20d/e"));
  EXPECT_EQ(*clipboard_->read("text/uri-list"), as_bytes("file:///kova-absent/x\r\nfile:///c d/e"));

  XclipIn copy(xvfb_->name(), "text/uri-list", as_bytes("# a comment\r\nfile:///srv/a%20b\r\nfile:///srv/c\r\n"));
  EXPECT_EQ(watch_for(std::chrono::seconds(10)), (std::vector<std::vector<std::string>>{{"text/uri-list"}}));
  EXPECT_EQ(*clipboard_->read("text/uri-list"), as_bytes("file:///srv/a b\r\nfile:///srv/c"));
}

TEST_F(X11PasteboardTest, LargePngGoesThroughIncrBothWays) {
  const std::vector<std::uint8_t> png = noisy_png();
  // Guards the premise of the test: a picture that compressed well could pass in one piece, and
  // the INCR counters would stay at 0.
  ASSERT_GT(png.size(), 1'100'000u);
  {
    XclipIn copy(xvfb_->name(), "image/png", png);
    EXPECT_EQ(watch_for(std::chrono::seconds(10)), (std::vector<std::vector<std::string>>{{"image/png"}}));
    auto read = clipboard_->read("image/png");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(*read == png) << read->size();
    EXPECT_GE(board_->incr_reads(), 1u);

    const ItemView items[] = {{"image/png", png}};
    ASSERT_TRUE(clipboard_->write(items));
  }
  auto back = xclip_out(xvfb_->name(), "image/png");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == png) << back->size();
  // The counter may rise only after xclip has its last byte, so it is given up to 1000 x 10 ms
  // before the check.
  for (int i = 0; i < 1000 && board_->incr_sends() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(board_->incr_sends(), 1u);
}

TEST_F(X11PasteboardTest, NoOwnerMeansNothingOnTheClipboard) {
  EXPECT_EQ(clipboard_->read("text/plain").error().text(), "no text/plain on the clipboard");
  EXPECT_EQ(clipboard_->read("text/uri-list").error().text(), "no text/uri-list on the clipboard");
  EXPECT_TRUE(board_->types().empty());
  // An owner that goes away leaves an empty clipboard, which is announced.
  {
    XclipIn copy(xvfb_->name(), "UTF8_STRING", as_bytes("short-lived"));
    EXPECT_EQ(watch_for(std::chrono::seconds(10)), (std::vector<std::vector<std::string>>{{"text/plain"}}));
  }
  // The expected value is one report with an empty list of types; no report at all would be an
  // empty outer vector and fail the comparison.
  EXPECT_EQ(watch_for(std::chrono::seconds(10)), (std::vector<std::vector<std::string>>{{}}));
}

}  // namespace
}  // namespace kova_host_macos::clipboard
