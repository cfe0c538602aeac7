// MacPlatform's input, cursor and pointer operations on the X11 stand-ins
// (XTest, XFixes), on an Xvfb of the test's own: a test client window reads
// back what the injector posts, and sets cursors the report must describe.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <spng.h>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova_agent/mac_platform.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_host_macos/linux/x11_display.hpp"
#include "kova_test/b3sum.hpp"
#include "kova_test/input_events.hpp"
#include "kova_test/fake_capture.hpp"
#include "xvfb.hpp"

// Xlib defines CursorShape as a macro: the message type gets a name first.
using WireCursorShape = kova::v1::CursorShape;

// Xlib last: its macros clash with the message types above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>

namespace kova_agent {
namespace {

namespace ipc = kova_wire::compact::ipc;
using namespace std::chrono_literals;

// What the test client saw of one event.
struct Seen {
  int type = 0;
  unsigned keycode = 0;  // key events
  KeySym keysym = 0;
  unsigned state = 0;
  unsigned button = 0;  // button events
  // Root window coordinates, filled for button events only; key and motion events leave them 0.
  int x = 0, y = 0;
};

// A window covering the screen, focused, that reports keys, buttons and
// motion; it can set its cursor and warp the pointer.
class Client {
 public:
  explicit Client(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
    if (dpy_ == nullptr) throw std::runtime_error("client cannot connect");
    XSetWindowAttributes attrs{};
    // Keeps a window manager from placing or decorating the window, so it covers the screen from
    // (0, 0).
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       StructureNotifyMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, DisplayWidth(dpy_, 0), DisplayHeight(dpy_, 0), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    // Focus can only go to a viewable window: XSetInputFocus before the window is mapped is a
    // BadMatch error, which ends the process by default.
    for (;;) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    // The round trip makes the server handle the focus request before the constructor returns.
    // Keys are posted over another connection and could otherwise arrive before the window has the
    // focus.
    XSync(dpy_, False);
  }
  ~Client() {
    for (Cursor c : cursors_) XFreeCursor(dpy_, c);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

  // Key, button and motion events until `n` of `types` are seen or `limit` passes.
  std::vector<Seen> wait_for(std::size_t n, std::initializer_list<int> types,
                             std::chrono::milliseconds limit = 10s) {
    std::vector<Seen> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      // XNextEvent would block with an empty queue and overrun the limit, so the loop sleeps on
      // the socket instead, at most 50 ms at a time, and then checks the deadline again.
      if (XPending(dpy_) == 0) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      // Xlib caches the keyboard mapping. Without the refresh, XLookupString below would translate
      // later keycodes with the old keysyms.
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      }
      // Events of other types are taken off the queue and lost, so a later call cannot find them.
      // A test that needs both presses and releases must ask for both in one call.
      if (std::find(types.begin(), types.end(), ev.type) == types.end()) continue;
      Seen s;
      s.type = ev.type;
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        s.keycode = ev.xkey.keycode;
        s.state = ev.xkey.state;
        char buf[16];
        // The keysym takes the modifiers in the event's state into account: keycode 38 gives XK_a
        // alone and XK_A with Shift held.
        XLookupString(&ev.xkey, buf, sizeof buf, &s.keysym, nullptr);
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        s.button = ev.xbutton.button;
        s.x = ev.xbutton.x_root;
        s.y = ev.xbutton.y_root;
        s.state = ev.xbutton.state;
      }
      out.push_back(s);
    }
    return out;
  }
  // Drops what is queued.
  void drain() {
    // The round trip brings in events the server has already sent. False leaves them in the queue,
    // so the loop can still act on a mapping change instead of dropping it unseen.
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  // Asks the server for the position in root coordinates, so it does not depend on which events
  // were read or dropped.
  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  unsigned pointer_buttons() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    // The mask also holds modifier keys such as Shift; only the button bits are kept.
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  // Whether any key is down.
  bool any_key_down() {
    // One bit per keycode: 32 bytes cover all 256.
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return std::any_of(std::begin(keys), std::end(keys), [](char c) { return c != 0; });
  }
  void warp(int x, int y) {
    // With no source window and the root as destination, x and y are absolute. The move goes over
    // the client's own connection, not through the platform, so it stands for a user moving the
    // mouse.
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }
  // Sets the window's cursor from premultiplied ARGB pixels (one u32 each).
  void set_cursor(unsigned w, unsigned h, const std::vector<std::uint32_t>& argb, int hot_x, int hot_y) {
    XRenderPictFormat* format = XRenderFindStandardFormat(dpy_, PictStandardARGB32);
    Pixmap pixmap = XCreatePixmap(dpy_, win_, w, h, 32);
    GC gc = XCreateGC(dpy_, pixmap, 0, nullptr);
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, 0), 32, ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<std::uint32_t*>(argb.data())), w, h, 32, 0);
    XPutImage(dpy_, pixmap, gc, image, 0, 0, 0, 0, w, h);
    // XDestroyImage frees the data pointer as well, and this one belongs to the caller's vector.
    image->data = nullptr;  // the pixels are ours
    XDestroyImage(image);
    Picture picture = XRenderCreatePicture(dpy_, pixmap, format, 0, nullptr);
    Cursor cursor = XRenderCreateCursor(dpy_, picture, hot_x, hot_y);
    XDefineCursor(dpy_, win_, cursor);
    // Kept so that the destructor can free it while the connection is still open.
    cursors_.push_back(cursor);
    XRenderFreePicture(dpy_, picture);
    XFreeGC(dpy_, gc);
    XFreePixmap(dpy_, pixmap);
    // The platform reads the cursor over another connection, so the server must have handled these
    // requests before the test asks for the shape.
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window win_ = 0;
  std::vector<Cursor> cursors_;
};

kova::v1::InputEvent scroll_event(float dx, float dy, kova::v1::ScrollUnit unit) {
  kova::v1::ScrollInput s;
  s.set_dx(dx);
  s.set_dy(dy);
  s.set_unit(unit);
  kova::v1::InputEvent ev;
  ev.set_scroll(std::move(s));
  return ev;
}

kova::v1::InputEvent text_event(std::string text) {
  kova::v1::TextInput t;
  t.set_text(std::move(text));
  kova::v1::InputEvent ev;
  ev.set_text(std::move(t));
  return ev;
}

// The code point a keysym types (Latin-1 and Unicode keysyms).
char32_t keysym_char(KeySym ks) {
  // Unicode keysyms are the code point plus 0x01000000: ✓ is U+2713 and arrives as 0x01002713.
  // Latin-1 keysyms equal their code point, so é is 0xE9. Other keysyms give 0, which shows up as
  // a mismatch in the typed text.
  if (ks >= 0x01000000 && ks <= 0x0110FFFF) return static_cast<char32_t>(ks - 0x01000000);
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) return static_cast<char32_t>(ks);
  return 0;
}

// Gives each test its own X server, a focused client window on it, and a MacPlatform whose
// displays and input ports use the same server while capture is faked. Tests act through the
// platform and check the result through the client or through the messages drained from the
// channel.
class X11Input : public testing::Test {
 protected:
  X11Input() : client(xvfb.name()) {
    auto displays = kova_host_macos::display::make_x11_display_port(xvfb.name());
    // A constructor cannot use ASSERT macros, so a failed setup is thrown and fails the test that
    // way.
    if (!displays) throw std::runtime_error(displays.error().text());
    mac_capture::CaptureDeps deps;
    deps.backend = std::make_shared<kova_test::FakeCaptureBackend>();
    deps.displays = std::shared_ptr<kova_host_macos::display::DisplayPort>(std::move(*displays));
    deps.clock = &clock;
    kova_host_macos::AgentPortOptions options;
    options.display_name = xvfb.name();
    MacPorts ports = mac_ports(kova_host_macos::make_agent_ports(options));
    // The ports and the capture side share one manual clock, so both read the same time.
    ports.clock = &clock;
    platform = std::make_unique<MacPlatform>(nullptr, ::getuid(), std::move(deps), std::string(), std::move(ports));
  }

  // A failed ASSERT here leaves only this helper: the test is marked as failed but runs on.
  void inject(const kova::v1::InputEvent& ev) {
    const auto r = platform->inject_input(ev);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Takes what is queued and does not wait, so it finds only messages sent before the call.
  // Draining also keeps one report from being mixed up with the next.
  std::vector<AgentMessage> drain() {
    std::vector<AgentMessage> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Members are built in this order and destroyed in reverse: the server must run before the
  // client connects and outlive both the client and the platform.
  kova_test::Xvfb xvfb{"640x480x24"};
  Client client;
  kova_rt::ManualClock clock;
  std::unique_ptr<MacPlatform> platform;
  std::pair<kova_rt::mpsc::Sender<AgentMessage>, kova_rt::mpsc::Receiver<AgentMessage>> channel =
      kova_rt::mpsc::channel<AgentMessage>(kOutgoingCapacity);
  // References into the pair above, which must therefore be declared first.
  kova_rt::mpsc::Sender<AgentMessage>& tx = channel.first;
  kova_rt::mpsc::Receiver<AgentMessage>& rx = channel.second;
};

TEST_F(X11Input, KeysArriveWithTheirKeycodeAndKeysym) {
  // 0x0007'0004 is the A key, which the server reports as X keycode 38; 0x0007'00E1 further down
  // is left shift, keycode 50.
  inject(kova_test::key_event(0x0007'0004, true));
  inject(kova_test::key_event(0x0007'0004, false));
  auto seen = client.wait_for(2, {KeyPress, KeyRelease});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, KeyPress);
  EXPECT_EQ(seen[0].keycode, 38u);
  EXPECT_EQ(seen[0].keysym, static_cast<KeySym>(XK_a));
  EXPECT_EQ(seen[1].type, KeyRelease);

  // Shift is a real key press, so A comes out upper case.
  inject(kova_test::key_event(0x0007'00E1, true));
  inject(kova_test::key_event(0x0007'0004, true));
  inject(kova_test::key_event(0x0007'0004, false));
  inject(kova_test::key_event(0x0007'00E1, false));
  seen = client.wait_for(4, {KeyPress, KeyRelease});
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].keycode, 50u);
  EXPECT_EQ(seen[0].keysym, static_cast<KeySym>(XK_Shift_L));
  EXPECT_EQ(seen[1].keycode, 38u);
  EXPECT_EQ(seen[1].keysym, static_cast<KeySym>(XK_A));
  // An X key event carries the modifiers held just before it, so the press of A shows Shift,
  // pressed one event earlier.
  EXPECT_NE(seen[1].state & ShiftMask, 0u);
  EXPECT_EQ(seen[3].type, KeyRelease);
  EXPECT_EQ(seen[3].keycode, 50u);
}

TEST_F(X11Input, TypedTextArrivesCharacterByCharacter) {
  // Seven characters, so seven key presses are awaited, though the UTF-8 text is ten bytes: é
  // takes two and ✓ three.
  const std::u32string want = U"héllo ✓";
  inject(text_event("h\xC3\xA9llo \xE2\x9C\x93"));
  const auto seen = client.wait_for(want.size(), {KeyPress});
  std::u32string typed;
  for (const Seen& s : seen) typed.push_back(keysym_char(s.keysym));
  EXPECT_EQ(typed, want);
  EXPECT_FALSE(client.any_key_down());
  // Text that is not UTF-8 types nothing and is not an error.
  inject(text_event(std::string("ab\xED\xA0\x80", 5)));
  EXPECT_TRUE(client.wait_for(1, {KeyPress}, 300ms).empty());
}

TEST_F(X11Input, ButtonsWheelAndPointer) {
  inject(kova_test::button_event(0, true, 100, 50));
  inject(kova_test::button_event(0, false, 100, 50));
  inject(kova_test::button_event(1, true, 200, 120));
  inject(kova_test::button_event(1, false, 200, 120));
  auto seen = client.wait_for(4, {ButtonPress, ButtonRelease});
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, ButtonPress);
  EXPECT_EQ(seen[0].button, 1u);
  EXPECT_EQ(std::pair(seen[0].x, seen[0].y), std::pair(100, 50));
  EXPECT_EQ(seen[1].type, ButtonRelease);
  // Wire button 1 arrives as X button 3, since X counts the middle button as 2.
  EXPECT_EQ(seen[2].button, 3u);
  EXPECT_EQ(std::pair(seen[2].x, seen[2].y), std::pair(200, 120));

  // Wheel: lines are clicks, pixels are carried at 15 a click.
  inject(scroll_event(0, 2, kova::v1::ScrollUnit::SCROLL_UNIT_LINE));
  inject(scroll_event(0, -1, kova::v1::ScrollUnit::SCROLL_UNIT_LINE));
  inject(scroll_event(1, 0, kova::v1::ScrollUnit::SCROLL_UNIT_LINE));
  inject(scroll_event(-1, 0, kova::v1::ScrollUnit::SCROLL_UNIT_LINE));
  inject(scroll_event(0, 20, kova::v1::ScrollUnit::SCROLL_UNIT_PIXEL));  // one click, 5 carried
  inject(scroll_event(0, 10, kova::v1::ScrollUnit::SCROLL_UNIT_PIXEL));  // 15: one more
  seen = client.wait_for(7, {ButtonPress});
  std::vector<unsigned> buttons;
  for (const Seen& s : seen) buttons.push_back(s.button);
  // X reports the wheel as buttons: 4 and 5 for vertical, 6 and 7 for horizontal. Line scrolls of
  // dy 2, dy -1, dx 1 and dx -1 give 4 4, 5, 6 and 7. Then 20 pixels give one 4 with 5 left over,
  // and 10 more make 15, the last 4.
  EXPECT_EQ(buttons, (std::vector<unsigned>{4, 4, 5, 6, 7, 4, 4}));

  ASSERT_TRUE(platform->inject_pointer(321, 123, 0));
  EXPECT_EQ(client.pointer(), std::pair(321, 123));
}

TEST_F(X11Input, NothingStaysDownAfterRelease) {
  inject(kova_test::key_event(0x0007'00E1, true));  // shift
  inject(kova_test::key_event(0x0007'00E0, true));  // control
  inject(kova_test::key_event(0x0007'0004, true));  // A
  inject(kova_test::button_event(0, true, 10, 10));
  // Waits until all four presses have arrived, so that the checks after the release cannot pass
  // merely because nothing was down yet.
  ASSERT_EQ(client.wait_for(4, {KeyPress, ButtonPress}).size(), 4u);
  EXPECT_TRUE(client.any_key_down());
  EXPECT_NE(client.pointer_buttons(), 0u);
  platform->release_held_keys();
  client.drain();
  EXPECT_FALSE(client.any_key_down());
  EXPECT_EQ(client.pointer_buttons(), 0u);
}

// A premultiplied ARGB cursor: the top half opaque red, the bottom-left
// quarter half-transparent green, the rest transparent (or all transparent).
std::vector<std::uint32_t> cursor_pixels(unsigned side, bool empty = false) {
  std::vector<std::uint32_t> px(side * side, 0);
  if (empty) return px;
  for (unsigned y = 0; y < side; ++y)
    for (unsigned x = 0; x < side; ++x) {
      // Premultiplied means the colour is already scaled by alpha: 0x80008000 has alpha 0x80 and
      // green 0x80, which is full green at about half opacity.
      if (y < side / 2) px[y * side + x] = 0xFFFF0000u;
      else if (x < side / 2) px[y * side + x] = 0x80008000u;
    }
  return px;
}

// The first shape message that decodes under the strict profile; messages that fail to decode are
// passed over, and nullopt means none was found.
std::optional<WireCursorShape> shape_of(const std::vector<AgentMessage>& messages) {
  for (const auto& m : messages) {
    if (const auto* c = std::get_if<ipc::CursorShapeChanged>(&m)) {
      auto shape = WireCursorShape::decode(std::string(c->shape.begin(), c->shape.end()), kova_wire::Profile::Strict);
      if (shape) return std::move(*shape);
    }
  }
  return std::nullopt;
}

// The first move in the batch, so older messages must be drained before a test looks for a new
// position.
std::optional<ipc::CursorMoved> moved_of(const std::vector<AgentMessage>& messages) {
  for (const auto& m : messages)
    if (const auto* c = std::get_if<ipc::CursorMoved>(&m)) return *c;
  return std::nullopt;
}

// The id as b3sum computes it: width, height and hot spot (u32 LE each), then
// the pixels; the first 8 bytes of the hash, little-endian.
std::uint64_t b3sum_id(std::uint32_t w, std::uint32_t h, std::uint32_t hx, std::uint32_t hy,
                       const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> input;
  // Sixteen bytes go in front of the pixels; a width of 32, for example, becomes 20 00 00 00.
  for (std::uint32_t v : {w, h, hx, hy})
    for (int b = 0; b < 4; ++b) input.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  input.insert(input.end(), rgba.begin(), rgba.end());
  const auto hash = kova_test::b3sum(input);
  if (!hash) throw std::runtime_error("b3sum did not run");
  std::uint64_t id = 0;
  // Starts at byte 7 so that byte 0 ends up lowest, which is the little-endian reading on any
  // host.
  for (int b = 7; b >= 0; --b) id = (id << 8) | (*hash)[b];
  // A hash of 0 becomes 1, so an id is never 0.
  return id <= 1 ? 1 : id;
}

// Returns RGBA pixels, or an empty vector if any step fails. w and h are written only once the
// header and the image size were read, so callers set them beforehand.
std::vector<std::uint8_t> decode_png(const std::string& png, std::uint32_t& w, std::uint32_t& h) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  std::vector<std::uint8_t> out;
  std::size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    out.resize(size);
    if (spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0) != 0) out.clear();
    w = ihdr.width;
    h = ihdr.height;
  }
  spng_ctx_free(ctx);
  return out;
}

TEST_F(X11Input, CursorShapesFromXFixes) {
  // A window's cursor shows only while the pointer is inside it. The same position is expected in
  // the move message below.
  ASSERT_TRUE(platform->inject_pointer(300, 200, 0));  // over the client's window

  client.set_cursor(16, 16, cursor_pixels(16), 3, 5);
  platform->cursor_shape(tx);
  auto messages = drain();
  auto shape = shape_of(messages);
  ASSERT_TRUE(shape);
  // The 16×16 cursor is reported at scale 2, so size and hot spot double: 32×32, and (3, 5)
  // becomes (6, 10).
  EXPECT_EQ(shape->size().width(), 32u);
  EXPECT_EQ(shape->size().height(), 32u);
  EXPECT_FLOAT_EQ(shape->scale(), 2.0f);
  EXPECT_EQ(shape->hot_x(), 6u);
  EXPECT_EQ(shape->hot_y(), 10u);
  ASSERT_EQ(shape->rgba().size(), 32u * 32 * 4);
  const std::vector<std::uint8_t> rgba(shape->rgba().begin(), shape->rgba().end());
  EXPECT_EQ(shape->id(), b3sum_id(32, 32, 6, 10, rgba));
  // Solid areas keep their colour; half-transparent green is un-premultiplied.
  EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  // Row 31, column 0 is the bottom-left corner, well inside the green quarter. Its premultiplied
  // green of 128 at alpha 128 comes back as 128 * 255 / 128 = 255.
  const std::size_t green = (31 * 32 + 0) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin() + green, rgba.begin() + green + 4),
            (std::vector<std::uint8_t>{0, 255, 0, 128}));
  auto moved = moved_of(messages);
  ASSERT_TRUE(moved);
  // Neither hidden nor local: the pointer is where the platform itself put it.
  EXPECT_EQ(*moved, (ipc::CursorMoved{300, 200, shape->id(), false, false}));

  // 48×48: a PNG that decodes to the pixels the id was made from.
  client.set_cursor(48, 48, cursor_pixels(48), 0, 0);
  platform->cursor_shape(tx);
  messages = drain();
  shape = shape_of(messages);
  ASSERT_TRUE(shape);
  EXPECT_TRUE(shape->rgba().empty());
  ASSERT_FALSE(shape->png().empty());
  std::uint32_t w = 0, h = 0;
  const auto decoded = decode_png(shape->png(), w, h);
  EXPECT_EQ(w, 96u);
  EXPECT_EQ(h, 96u);
  ASSERT_EQ(decoded.size(), 96u * 96 * 4);
  // The id is made from the pixels, not from the PNG bytes, so it does not depend on how the image
  // was compressed.
  EXPECT_EQ(shape->id(), b3sum_id(96, 96, 0, 0, decoded));

  // An empty cursor is hidden.
  client.set_cursor(16, 16, cursor_pixels(16, true), 0, 0);
  platform->cursor_shape(tx);
  messages = drain();
  // An empty cursor still sends a shape; that it is hidden is told by the move message.
  ASSERT_TRUE(shape_of(messages));
  moved = moved_of(messages);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->hidden);
}

TEST_F(X11Input, PointerMovesAreLocalOnlyWhenNotInjected) {
  // This first report is thrown away, so that the starting position cannot be taken for the
  // injected one.
  platform->cursor_shape(tx);
  drain();
  ASSERT_TRUE(platform->inject_pointer(300, 200, 0));
  platform->cursor_shape(tx);
  auto moved = moved_of(drain());
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::pair(moved->x, moved->y), std::pair(300, 200));
  EXPECT_FALSE(moved->local);

  // The platform last injected (300, 200), so finding the pointer at (310, 210) means something
  // else moved it, and the move counts as local.
  client.warp(310, 210);
  platform->cursor_shape(tx);
  moved = moved_of(drain());
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::pair(moved->x, moved->y), std::pair(310, 210));
  EXPECT_TRUE(moved->local);
}

}  // namespace
}  // namespace kova_agent
