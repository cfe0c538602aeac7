/*
 * Replays key, mouse and scroll events on an X server through the XTest extension. The connection
 * is opened on first use and tried again on later calls if that failed; one mutex covers it and
 * the state beside it. Keys with a code go through a table from macOS to X key codes. Text is
 * typed by giving a symbol to a key code that has none and pressing that, so it does not depend on
 * the keyboard layout.
 */
#include "kova_host_macos/linux/xtest_poster.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "kova_host_macos/inject/keymap.hpp"
#include "kova_host_macos/linux/x11_display.hpp"
#include "kova_rt/log.hpp"

// Xlib last: it defines macros that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kova_host_macos::inject {
namespace {

const kova_rt::log::Logger kXTestLog("kova_host_macos::inject");

// The rows that give the two language keys their macOS codes (the injector
// posts 0x68 and 0x66 for keyboard 0x90 and 0x91 without the key map).
constexpr std::uint16_t kLang1Mac = 0x68;
constexpr std::uint16_t kLang2Mac = 0x66;

// Built once, on first use. emplace keeps the first entry for a code, so an earlier key map row
// wins over a later one, and the two language keys are added only if no row has claimed their
// codes.
const std::map<std::uint16_t, std::uint16_t>& mac_to_xkb() {
  static const auto table = [] {
    std::map<std::uint16_t, std::uint16_t> out;
    for (const KeyMapRow& row : keymap_rows()) {
      if (row.entry.mac != kNoMacCode && row.entry.xkb != 0) out.emplace(row.entry.mac, row.entry.xkb);
    }
    if (auto lang1 = keymap_from_usage(7, 0x90); lang1 && lang1->xkb != 0) out.emplace(kLang1Mac, lang1->xkb);
    if (auto lang2 = keymap_from_usage(7, 0x91); lang2 && lang2->xkb != 0) out.emplace(kLang2Mac, lang2->xkb);
    return out;
  }();
  return table;
}

// Half away from zero, clamped to the X coordinate range.
int x_coordinate(double v) {
  // Clamping would let NaN through, and converting that to int is undefined.
  if (!std::isfinite(v)) return 0;
  // 2.5 becomes 3, -2.5 becomes -3 and 40000 becomes 32767.
  return static_cast<int>(std::clamp(std::round(v), -32768.0, 32767.0));
}

class XTestPoster final : public EventPoster {
 public:
  explicit XTestPoster(std::string server) : server_(std::move(server)) {}
  ~XTestPoster() override {
    // Spares that were given a symbol are restored while the connection is still open, since the
    // mapping belongs to the server and would outlive this client.
    std::lock_guard lock(mu_);
    if (dpy_ == nullptr) return;
    // Spare key codes go back to having no symbols.
    for (const Spare& s : spares_) {
      if (s.keysym == 0) continue;
      KeySym none[1] = {NoSymbol};
      XChangeKeyboardMapping(dpy_, s.keycode, 1, none, 1);
    }
    XCloseDisplay(dpy_);
  }

  // EventPoster
  bool open_source(std::uint64_t) override {
    std::lock_guard lock(mu_);
    return connect();
  }

  std::optional<GlobalPoint> pointer_location() override {
    std::lock_guard lock(mu_);
    if (!connect()) return std::nullopt;
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
      return std::nullopt;
    return GlobalPoint{double(rx), double(ry)};
  }

  bool post(const Event& event) override {
    std::lock_guard lock(mu_);
    if (!connect()) return false;
    std::visit([&](const auto& ev) { post_one(ev); }, event);
    // Waits until the server has processed the requests. A true result means the event was handled
    // on a live connection; a key without an X code still returns true.
    XSync(dpy_, False);
    return true;
  }

 private:
  struct Spare {
    KeyCode keycode = 0;
    KeySym keysym = 0;  // 0 while unmapped
    std::uint64_t used = 0;
  };

  // Callers must hold mu_. A failure leaves dpy_ null, so the next call starts from the beginning.
  bool connect() {
    if (dpy_ != nullptr) return true;
    display::install_x_error_handler();
    dpy_ = XOpenDisplay(server_.empty() ? nullptr : server_.c_str());
    if (dpy_ == nullptr) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy_, &event_base, &error_base, &major, &minor)) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      return false;
    }
    find_spares();
    return true;
  }

  // Key codes without any symbol: the ones text is typed with.
  void find_spares() {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(dpy_, &min_code, &max_code);
    if (min_code < 0 || max_code < min_code) return;
    int per = 0;
    const int count = max_code - min_code + 1;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_code), count, &per);
    if (syms == nullptr) return;
    const std::size_t held = per > 0 ? std::size_t(count) * std::size_t(per) : 0;
    for (const std::uint8_t code : spare_key_codes(min_code, max_code, per, {syms, held}))
      spares_.push_back(Spare{code, 0, 0});
    XFree(syms);
  }

  void post_one(const KeyEvent& ev) {
    if (!ev.text.empty()) {
      // The down event types the string; its up event has nothing left to do.
      if (ev.down) type_text(ev.text);
      return;
    }
    // A macOS code without an X counterpart is dropped silently.
    const auto xkb = xkb_for_mac(ev.code);
    if (!xkb) return;
    XTestFakeKeyEvent(dpy_, *xkb, ev.down ? True : False, CurrentTime);
  }

  void post_one(const MouseEvent& ev) {
    // The pointer moves first, so that the button acts at the event's location. Screen -1 means
    // the screen the pointer is on.
    XTestFakeMotionEvent(dpy_, -1, x_coordinate(ev.location.x), x_coordinate(ev.location.y), CurrentTime);
    bool down = false;
    switch (ev.type) {
      case EventType::LeftMouseDown:
      case EventType::RightMouseDown:
      case EventType::OtherMouseDown: down = true; break;
      case EventType::LeftMouseUp:
      case EventType::RightMouseUp:
      case EventType::OtherMouseUp: break;
      // Moves and drags are complete with the motion above.
      default: return;
    }
    if (const unsigned b = x_button_for(ev.button); b != 0) XTestFakeButtonEvent(dpy_, b, down ? True : False, CurrentTime);
  }

  void post_one(const ScrollEvent& ev) {
    if (ev.location)
      XTestFakeMotionEvent(dpy_, -1, x_coordinate(ev.location->x), x_coordinate(ev.location->y), CurrentTime);
    std::int64_t vertical = ev.vertical, horizontal = ev.horizontal;
    // X scrolls in whole wheel clicks, so pixels are saved up until they make one. If a click were
    // 10 pixels, 25 would give 2 clicks and keep 5, and the next 5 would give a third. Division
    // rounds toward zero, so scrolling back uses up the remainder first.
    if (ev.units == ScrollUnits::Pixel) {
      pixels_[0] += horizontal;
      pixels_[1] += vertical;
      horizontal = pixels_[0] / kPixelsPerWheelClick;
      vertical = pixels_[1] / kPixelsPerWheelClick;
      pixels_[0] -= horizontal * kPixelsPerWheelClick;
      pixels_[1] -= vertical * kPixelsPerWheelClick;
    }
    // By X convention buttons 4 to 7 are the wheel: up, down, left and right. A count of zero
    // clicks nothing, so the button chosen for it does not matter.
    click(vertical > 0 ? 4 : 5, vertical);
    click(horizontal > 0 ? 6 : 7, horizontal);
  }

  void click(unsigned button, std::int64_t count) {
    for (std::int64_t i = 0; i < std::abs(count); ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
  }

  void type_text(const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      char32_t cp = text[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        continue;  // an unpaired surrogate types nothing
      }
      const auto keysym = keysym_for(cp);
      if (!keysym) continue;
      const auto keycode = spare_for(*keysym);
      // Without spare key codes no later character could be typed either, so the rest of the text
      // is given up.
      if (!keycode) return;
      XTestFakeKeyEvent(dpy_, *keycode, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, *keycode, False, CurrentTime);
    }
  }

  // A spare key code that types `keysym`, remapped when none does yet.
  std::optional<KeyCode> spare_for(KeySym keysym) {
    if (spares_.empty()) {
      kXTestLog.debug("no spare key code to type text with");
      return std::nullopt;
    }
    // Works as a least-recently-used cache. With two spares, typing a, b, a, c gives c the code
    // that held b. Spares not yet mapped have a use count of 0 and are therefore taken first.
    ++use_counter_;
    for (Spare& s : spares_) {
      if (s.keysym == keysym) {
        s.used = use_counter_;
        return s.keycode;
      }
    }
    Spare& oldest = *std::min_element(spares_.begin(), spares_.end(),
                                      [](const Spare& a, const Spare& b) { return a.used < b.used; });
    // Both levels carry the symbol, so held Shift or Caps Lock change nothing.
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(dpy_, oldest.keycode, 2, syms, 1);
    // The server must have applied the new mapping before the key is pressed.
    XSync(dpy_, False);
    oldest.keysym = keysym;
    oldest.used = use_counter_;
    return oldest.keycode;
  }

  std::mutex mu_;
  std::string server_;
  ::Display* dpy_ = nullptr;
  std::vector<Spare> spares_;
  std::uint64_t use_counter_ = 0;
  std::array<std::int64_t, 2> pixels_{0, 0};  // pixel scroll not yet clicked: horizontal, vertical
};

}  // namespace

std::vector<std::uint8_t> spare_key_codes(int min_code, int max_code, int per, std::span<const unsigned long> syms) {
  std::vector<std::uint8_t> out;
  if (min_code < 0 || max_code > 255 || max_code < min_code || per <= 0) return out;
  const std::size_t per_code = static_cast<std::size_t>(per);
  // The table must hold a full row for each code: codes 8 to 255 with 7 symbols each need 248 * 7
  // = 1736 entries, and a shorter table yields no spares.
  if (syms.size() / per_code < static_cast<std::size_t>(max_code - min_code + 1)) return out;
  // The lowest code is left alone: some clients ignore key code 8.
  for (int code = min_code + 1; code <= max_code; ++code) {
    const auto row = syms.subspan(static_cast<std::size_t>(code - min_code) * per_code, per_code);
    if (std::all_of(row.begin(), row.end(), [](unsigned long sym) { return sym == NoSymbol; }))
      out.push_back(static_cast<std::uint8_t>(code));
  }
  return out;
}

std::optional<std::uint16_t> xkb_for_mac(std::uint16_t mac) {
  const auto& table = mac_to_xkb();
  const auto it = table.find(mac);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

unsigned x_button_for(std::uint32_t button) {
  // macOS numbers left, right and middle as 0, 1 and 2, where X has 1, 3 and 2. Buttons 3 and 4
  // become 8 and 9, since X uses 4 to 7 for the wheel. The result 0 means no button.
  constexpr unsigned kButtons[] = {1, 3, 2, 8, 9};
  return button < 5 ? kButtons[button] : 0;
}

std::optional<unsigned long> keysym_for(char32_t cp) {
  // Both line characters map to Return, so "\r\n" types it twice.
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp == '\b') return XK_BackSpace;
  // Other control characters type nothing. This also keeps 0 from being returned, the value that
  // marks an unmapped spare.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF) return std::nullopt;
  if (cp < 0x100) return static_cast<unsigned long>(cp);
  // Latin-1 symbols equal their code points; above that, X adds a flag bit, so U+20AC becomes
  // 0x010020AC.
  return 0x01000000ul | static_cast<unsigned long>(cp);
}

std::shared_ptr<EventPoster> make_xtest_poster(const std::string& display_name) {
  return std::make_shared<XTestPoster>(display_name);
}

}  // namespace kova_host_macos::inject
