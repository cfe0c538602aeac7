/*
 * Connects the pasteboard interface to the X11 CLIPBOARD selection. Once started, one thread does
 * the Xlib work and holds the selection state; public methods hand it lambdas through call and
 * wait for the answers. While our window owns the selection, reads come from items_ and other
 * clients' requests are answered out of it; otherwise reads are converted from the foreign owner.
 * Data too big for one property travels as INCR pieces, in both directions, with the receiver's
 * deletion of the property asking for the next piece. Writers must call clear_contents first,
 * because that is what takes ownership.
 */
#include "kova_host_macos/linux/x11_pasteboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "kova_host_macos/linux/x11_display.hpp"
#include "kova_host_macos/linux/x11_selection_data.hpp"
#include "kova_rt/log.hpp"

// Xlib last: it defines names as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace kova_host_macos::clipboard {
namespace {

constexpr kova_rt::log::Logger kPasteLog("kova_host_macos::clipboard::x11");

// An INCR transfer to a requestor stalled this long is given up.
constexpr auto kIncrSendIdle = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// What read_property returns. The present flag separates a missing or rejected property from one
// that exists but is empty, a difference that matters because an empty piece ends an INCR
// transfer.
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<std::uint8_t> bytes;  // format 8 (other formats packed)
  std::vector<unsigned long> items;  // format 32
  bool present = false;
};

// One INCR transfer we serve.
struct IncrSend {
  // Requestor and property together identify a transfer: a deletion event carries the same pair
  // and is matched against it.
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  bool finished = false;  // the closing empty piece was written
  // When the transfer started or last wrote a piece; expire_sends measures the idle time from
  // here.
  Clock::time_point last;
};

class X11PasteboardImpl final : public X11Pasteboard {
 public:
  X11PasteboardImpl(::Display* dpy, X11PasteboardOptions options) : dpy_(dpy), options_(options) {}

  ~X11PasteboardImpl() override {
    {
      // The thread uses both the wake descriptor and the connection, so it is stopped and joined
      // before either is closed. This also runs after a failed start, when there may be no thread
      // or descriptor yet.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    XCloseDisplay(dpy_);
  }

  // Sets everything up on the caller's thread and creates the X thread last, because from then on
  // the connection belongs to that thread. When an error text is returned, destroying the object
  // closes the connection.
  std::optional<std::string> start() {
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(dpy_, &event_base, &error_base)) return "the X server has no XFixes";
    fixes_event_ = event_base;
    // This window is never mapped. It exists to own the selection, to act as requestor and to hold
    // the properties that answers arrive in.
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    // Property events on our own window drive server_time and the INCR reads; without this mask
    // both would run into their timeouts.
    XSelectInput(dpy_, win_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    multiple_ = atom("MULTIPLE");
    utf8_ = atom("UTF8_STRING");
    text_utf8_ = atom("text/plain;charset=utf-8");
    selection_property_ = atom("KOVA_SELECTION");
    time_property_ = atom("KOVA_TIME");
    // Besides a new owner, this reports an owner window being destroyed and an owning client
    // closing, both of which change the clipboard without anybody taking it.
    XFixesSelectSelectionInput(dpy_, win_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Pieces must fit one request of this server.
    long units = XExtendedMaxRequestSize(dpy_);
    // Request sizes come in units of four bytes, and the extended size is 0 on a server without
    // big requests. With 65535 units the request limit is 262140 bytes, so the threshold is capped
    // at 261116, leaving 1024 bytes for the request header.
    if (units == 0) units = XMaxRequestSize(dpy_);
    const std::size_t request_bytes = static_cast<std::size_t>(units) * 4;
    if (request_bytes > 4096) options_.incr_threshold = std::min(options_.incr_threshold, request_bytes - 1024);
    // A threshold of 0 would make the first piece empty, and an empty piece means the end of the
    // data.
    if (options_.incr_threshold == 0) options_.incr_threshold = 1;
    XSync(dpy_, False);
    // Non-blocking, so neither a wake nor the read that drains it can stall its thread.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return "eventfd failed";
    thread_ = std::thread([this] { run(); });
    return std::nullopt;
  }

  // X11Pasteboard
  std::uint64_t incr_reads() const override { return incr_reads_.load(); }
  std::uint64_t incr_sends() const override { return incr_sends_.load(); }

  // Pasteboard
  std::int64_t change_count() override {
    // Events already queued at the server count: one round trip first.
    call<int>([this] {
      XSync(dpy_, False);
      pump_pending();
      return 0;
    });
    return count_.load();
  }

  std::vector<std::string> types() override {
    // Ownership is tested inside the task, on the thread that changes it, so no lock is needed
    // around owner_ and items_.
    return call<std::vector<std::string>>([this] { return owner_ ? own_types() : foreign_types(); });
  }

  std::vector<std::string> item_file_urls() override {
    return call<std::vector<std::string>>([this] {
      if (owner_) return clipboard::item_file_urls(items_);
      std::vector<std::string> out;
      auto data = convert(atom("text/uri-list"));
      if (!data) return out;
      std::string_view rest(reinterpret_cast<const char*>(data->data()), data->size());
      while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        out.emplace_back(line);
      }
      return out;
    });
  }

  std::optional<Bytes> data_for_type(std::string_view type) override {
    const std::string wanted(type);
    return call<std::optional<Bytes>>([this, wanted]() -> std::optional<Bytes> {
      if (owner_) {
        for (const PasteboardItem& item : items_)
          for (const auto& [t, data] : item.entries)
            if (t == wanted) return data;
        return std::nullopt;
      }
      // Only what the owner lists: some owners answer any target with the
      // same bytes.
      const std::vector<std::string> offered = foreign_types();
      if (std::find(offered.begin(), offered.end(), wanted) == offered.end()) return std::nullopt;
      // A type can have several targets, tried in order: plain text asks for UTF8_STRING first and
      // for the MIME name only if that fails.
      for (const Atom target : targets_of(wanted))
        if (auto data = convert(target)) return data;
      return std::nullopt;
    });
  }

  void clear_contents() override {
    call<int>([this] {
      items_.clear();
      sends_.clear();
      // Taking the selection with a real server time, not CurrentTime, gives serve a point against
      // which it can refuse requests dated before the takeover.
      const Time t = server_time();
      XSetSelectionOwner(dpy_, clipboard_, win_, t);
      // XSetSelectionOwner reports no result, so the server is asked who the owner is now. If it
      // is not our window, set_data and write_objects will return false.
      owner_ = XGetSelectionOwner(dpy_, clipboard_) == win_;
      owned_at_ = t;
      // Counted here, so the XFixes news of our own takeover is not counted
      // again and the caller reads the new count at once.
      count_.fetch_add(1);
      if (!owner_) kPasteLog.debug("the CLIPBOARD selection could not be taken");
      return 0;
    });
  }

  bool set_data(std::string_view type, std::span<const std::uint8_t> data) override {
    const std::string t(type);
    // The span is captured without copying its bytes. That works because the caller stays blocked
    // in call while the task copies them into items_.
    return call<bool>([this, t, data] {
      if (!owner_) return false;
      // Data set by type goes into the first item, which is created when needed. Setting the same
      // type twice replaces the earlier bytes instead of adding a second entry.
      if (items_.empty()) items_.emplace_back();
      auto& entries = items_.front().entries;
      for (auto& [name, d] : entries)
        if (name == t) {
          d.assign(data.begin(), data.end());
          return true;
        }
      entries.emplace_back(t, Bytes(data.begin(), data.end()));
      return true;
    });
  }

  bool write_objects(std::vector<PasteboardItem> items) override {
    auto shared = std::make_shared<std::vector<PasteboardItem>>(std::move(items));
    return call<bool>([this, shared] {
      if (!owner_) return false;
      // Items are appended, so repeated calls add up until the next clear_contents or until
      // another client takes the selection.
      for (PasteboardItem& item : *shared) items_.push_back(std::move(item));
      return true;
    });
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void wake() {
    const std::uint64_t one = 1;
    // Adds one to the eventfd counter, which makes the poll in run return. Several wakes before
    // the next read merge into one, which is enough because run takes the whole queue at once.
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Runs `f` on the X thread and waits for it. After the thread ended (the
  // pasteboard is going) the default value.
  template <typename T, typename F>
  T call(F f) {
    // std::function needs a copyable callable and packaged_task can only be moved, hence the
    // shared pointer. Never use call on the X thread itself: it would wait for a task that only
    // that same thread can run.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(f));
    std::future<T> result = task->get_future();
    {
      std::lock_guard lock(mu_);
      if (stopping_ || dead_) return T{};
      tasks_.emplace_back([task] { (*task)(); });
    }
    wake();
    try {
      return result.get();
    } catch (const std::future_error&) {
      return T{};  // the thread ended before it ran the task
    }
  }

  void run() {
    const int xfd = ConnectionNumber(dpy_);
    while (true) {
      // Events come before tasks, so a task sees the ownership that results from the news already
      // received.
      pump_pending();
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        tasks.swap(tasks_);
      }
      // Run without the lock held, so other threads can queue more work while a slow conversion
      // waits for its owner.
      for (auto& t : tasks) t();
      expire_sends();
      XFlush(dpy_);
      // Tasks can leave events in Xlib's own queue. These no longer show on the socket, so polling
      // now could sleep while they wait to be handled.
      if (XPending(dpy_) > 0) continue;
      {
        std::lock_guard lock(mu_);
        if (!tasks_.empty() || stopping_) continue;
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // With transfers open, poll wakes at least once a second so that expire_sends can drop
      // stalled ones; otherwise it sleeps until there is an event or a wake.
      const int n = ::poll(fds, 2, sends_.empty() ? -1 : 1000);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        kPasteLog.warn("the X server connection ended");
        break;
      }
      if (fds[1].revents & POLLIN) {
        // Reading sets the eventfd counter back to zero; otherwise poll would return at once on
        // each round.
        std::uint64_t v = 0;
        (void)!::read(wake_fd_, &v, sizeof v);
      }
    }
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mu_);
      // Set in the same locked section that empties the queue, so call cannot add a task after
      // this that no thread would run.
      dead_ = true;
      left.swap(tasks_);
    }
    // Dropped unrun: their callers get default answers.
    left.clear();
  }

  void pump_pending() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
  }

  void handle(XEvent& ev) {
    // The server assigns extension event numbers at run time, so this one cannot be a case label
    // in the switch below.
    if (ev.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& e = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (e.selection != clipboard_) return;
      if (e.subtype == XFixesSetSelectionOwnerNotify && e.owner == win_) return;  // counted at the takeover
      count_.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_ && ev.xselectionclear.window == win_) {
          // Another client took the selection. Our contents are dropped, and from here on reads go
          // to the new owner.
          owner_ = false;
          items_.clear();
          sends_.clear();
        }
        break;
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case PropertyNotify:
        // Deletion is the requestor's signal that it has read a piece. Deletions that belong to no
        // open transfer, such as those on our own window, find no match in continue_send.
        if (ev.xproperty.state == PropertyDelete) continue_send(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  // Waits for an event `match` accepts, handling every other one, until
  // `wait` passed.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& match, std::chrono::milliseconds wait) {
    // The deadline is fixed once, so a stream of unrelated events cannot stretch the wait.
    const auto deadline = Clock::now() + wait;
    const int xfd = ConnectionNumber(dpy_);
    XFlush(dpy_);
    while (true) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (match(ev)) return ev;
        // Handling the rest keeps other clients served during a wait, but it also means that
        // owner_, items_ and sends_ may have changed by the time wait_for returns. A matched
        // event, in contrast, goes to the caller and not to handle.
        handle(ev);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{xfd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (p.revents & (POLLHUP | POLLERR)) return std::nullopt;
    }
  }

  // A server time stamp: a zero-length append to our own property.
  Time server_time() {
    // Appending nothing leaves the property's value alone but still produces a PropertyNotify, and
    // that event carries the server's clock.
    XChangeProperty(dpy_, win_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == time_property_;
        },
        options_.convert_wait);
    // After a timeout, CurrentTime stands in; serve then skips the age check for requests.
    return ev ? ev->xproperty.time : CurrentTime;
  }

  Property read_property(Window w, Atom a, bool remove) {
    Property p;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // This first read asks for zero length, so it moves no data and only tells the type and, in
    // after, the size in bytes.
    if (XGetWindowProperty(dpy_, w, a, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
        Success) {
      return p;
    }
    if (data) XFree(data);
    if (type == None) return p;
    // Lengths are counted in four-byte units, rounded up: 10 bytes give (10 + 3) / 4 = 3 units.
    const long length = static_cast<long>((after + 3) / 4);
    data = nullptr;
    // The server deletes the property only when the read reaches its end, which is why the full
    // length is requested here.
    if (XGetWindowProperty(dpy_, w, a, 0, length, remove ? True : False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success) {
      return p;
    }
    p.present = true;
    p.type = type;
    p.format = format;
    if (data != nullptr) {
      auto decoded = x11::decode_property(format, data, count, options_.max_read);
      XFree(data);
      if (!decoded) {
        kPasteLog.warn("clipboard data too large or malformed, dropped", kova_rt::log::kv("limit", options_.max_read));
        p.present = false;
        return p;
      }
      p.bytes = std::move(decoded->bytes);
      p.items = std::move(decoded->items);
    }
    return p;
  }

  // The data of `target` from the current owner; none when there is no
  // owner, it refuses, it does not answer in time, or a read grows too big.
  std::optional<Bytes> convert(Atom target, std::vector<unsigned long>* items = nullptr) {
    if (XGetSelectionOwner(dpy_, clipboard_) == None) return std::nullopt;
    // Removes what an earlier conversion may have left, so that old bytes cannot be taken for this
    // answer.
    XDeleteProperty(dpy_, win_, selection_property_);
    XConvertSelection(dpy_, clipboard_, target, selection_property_, win_, CurrentTime);
    auto answer = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == clipboard_ &&
                 e.xselection.target == target;
        },
        options_.convert_wait);
    // A property of None in the answer is the owner's refusal.
    if (!answer || answer->xselection.property == None) return std::nullopt;
    Property p = read_property(win_, selection_property_, true);
    if (!p.present) return std::nullopt;
    // Any type other than INCR means the whole value came in one property. The items are handed
    // out only for callers that need the 32-bit values, such as the atom list in foreign_types.
    if (p.type != incr_) {
      if (items) *items = std::move(p.items);
      return std::move(p.bytes);
    }
    // INCR: the read above deleted the property, which asks for the first
    // piece; an empty piece ends the transfer. (A second delete here could
    // remove the first piece before it is read.)
    x11::IncrAssembly all(options_.max_read);
    while (true) {
      // The wait applies to each piece and not to the whole transfer, so a large but steady
      // transfer may take longer than convert_wait.
      auto piece = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == selection_property_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          options_.convert_wait);
      if (!piece) return std::nullopt;
      // Deleting while reading acknowledges the piece and asks the owner for the next one.
      Property part = read_property(win_, selection_property_, true);
      // The event can refer to a value that is already gone; wait for the next one instead of
      // treating this as the end.
      if (!part.present) continue;
      const auto step = all.add(part.bytes);
      if (step == x11::IncrAssembly::Step::Done) break;
      if (step == x11::IncrAssembly::Step::TooLarge) {
        kPasteLog.warn("clipboard data too large, dropped", kova_rt::log::kv("limit", options_.max_read));
        return std::nullopt;
      }
    }
    // Counts completed transfers only; a timeout or an oversized one has returned before this.
    incr_reads_.fetch_add(1);
    return all.take();
  }

  // The pasteboard types the current owner offers, in its order.
  std::vector<std::string> foreign_types() {
    std::vector<unsigned long> atoms;
    // TARGETS is answered with a list of atoms. No answer means no types, the same as an empty
    // clipboard.
    if (!convert(targets_, &atoms)) return {};
    std::vector<std::string> targets;
    for (const unsigned long a : atoms) {
      if (a == None) continue;
      // Xlib allocates the name, so it is copied and then released with XFree.
      char* name = XGetAtomName(dpy_, static_cast<Atom>(a));
      if (name == nullptr) continue;
      targets.emplace_back(name);
      XFree(name);
    }
    return x11::types_of_targets(targets);
  }

  std::vector<std::string> own_types() const { return item_types(items_); }

  // The targets a pasteboard type is offered and asked for as.
  std::vector<Atom> targets_of(std::string_view type) {
    // Used in both directions: own_data matches requests against these targets, and data_for_type
    // asks a foreign owner for them in this order.
    if (type == "public.utf8-plain-text") return {utf8_, text_utf8_};
    if (type == "public.html") return {atom("text/html")};
    if (type == "public.png") return {atom("image/png")};
    if (type == "public.tiff") return {atom("image/tiff")};
    if (type == kFileUrlType) return {atom("text/uri-list")};
    const std::string name(type);
    return {atom(name.c_str())};
  }

  // The data we serve for `target`; none when we hold no such type.
  std::optional<Bytes> own_data(Atom target) {
    // Maps the target back to a type by searching the types we hold, so a target we do not offer
    // is never answered.
    for (const std::string& type : own_types()) {
      const auto targets = targets_of(type);
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) continue;
      if (type == kFileUrlType) {
        std::string lines;
        for (const PasteboardItem& item : items_)
          for (const auto& [t, data] : item.entries)
            if (t == kFileUrlType) {
              if (!lines.empty()) lines += "\r\n";
              lines.append(data.begin(), data.end());
              break;
            }
        return Bytes(lines.begin(), lines.end());
      }
      // For other types, the first item that has the type supplies the data; later items are not
      // merged in.
      for (const PasteboardItem& item : items_)
        for (const auto& [t, data] : item.entries)
          if (t == type) return data;
    }
    return std::nullopt;
  }

  void serve(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy_;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    // None tells the requestor it was refused. It stays that way unless a branch below has written
    // the property.
    reply.xselection.property = None;
    // Obsolete clients name no property: the target is the property.
    const Atom property = req.property == None ? req.target : req.property;
    // A request dated before we took the selection was meant for the previous owner. With a
    // takeover at time 500, a request at 499 is refused and one at 500 is served.
    const bool ours = owner_ && req.selection == clipboard_ && req.owner == win_ &&
                      (req.time == CurrentTime || owned_at_ == CurrentTime || req.time >= owned_at_);
    if (ours) {
      if (req.target == targets_) {
        // Format 32 data is passed to Xlib as an array of long, whatever the size of long, hence
        // the element type.
        std::vector<unsigned long> list = {targets_, timestamp_};
        for (const std::string& type : own_types())
          for (const Atom t : targets_of(type))
            if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
        XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = property;
      } else if (req.target == timestamp_) {
        const unsigned long t = owned_at_;
        XChangeProperty(dpy_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        // MULTIPLE gets no branch of its own and is left refused; it is not in the TARGETS list
        // either.
        reply.xselection.property = property;
      } else if (req.target != multiple_) {
        if (auto data = own_data(req.target)) {
          if (data->size() > options_.incr_threshold) {
            start_send(req.requestor, property, req.target, std::move(*data));
          } else {
            XChangeProperty(dpy_, req.requestor, property, req.target, 8, PropModeReplace, data->data(),
                            static_cast<int>(data->size()));
          }
          reply.xselection.property = property;
        }
      }
    }
    // Sent after the property is written, because the requestor reads the property as soon as it
    // gets this event.
    XSendEvent(dpy_, req.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  void start_send(Window requestor, Atom property, Atom type, Bytes data) {
    // Selected before the INCR property is written, so the deletion that asks for the first piece
    // cannot be missed.
    XSelectInput(dpy_, requestor, PropertyChangeMask);
    // The value of an INCR property tells the receiver how much data to expect; the data itself
    // follows in the pieces.
    const unsigned long size = data.size();
    XChangeProperty(dpy_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    // A requestor asking again on the same property starts over.
    std::erase_if(sends_, [&](const IncrSend& s) { return s.requestor == requestor && s.property == property; });
    sends_.push_back(IncrSend{requestor, property, type, std::make_shared<const Bytes>(std::move(data)), 0, false,
                              Clock::now()});
  }

  void continue_send(Window window, Atom property) {
    auto it = std::find_if(sends_.begin(), sends_.end(),
                           [&](const IncrSend& s) { return s.requestor == window && s.property == property; });
    if (it == sends_.end()) return;
    // The requestor has now deleted the closing empty piece, so it has seen the end and the
    // transfer counts as done.
    if (it->finished) {
      incr_sends_.fetch_add(1);
      sends_.erase(it);
      return;
    }
    // With a threshold of 100, 250 bytes go out as pieces of 100, 100, 50 and 0. The empty one
    // sets finished, and its deletion removes the entry.
    const std::size_t left = it->data->size() - it->offset;
    const std::size_t n = std::min(left, options_.incr_threshold);
    XChangeProperty(dpy_, window, property, it->type, 8, PropModeReplace, it->data->data() + it->offset,
                    static_cast<int>(n));
    it->offset += n;
    if (n == 0) it->finished = true;
    it->last = Clock::now();
    XFlush(dpy_);
  }

  void expire_sends() {
    const auto now = Clock::now();
    std::erase_if(sends_, [&](const IncrSend& s) {
      if (now - s.last < kIncrSendIdle) return false;
      kPasteLog.debug("INCR transfer stalled, given up");
      return true;
    });
  }

  ::Display* dpy_;
  X11PasteboardOptions options_;
  // Number of the first XFixes event, as given by the server in start.
  int fixes_event_ = 0;
  Window win_ = None;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, incr_ = None, multiple_ = None, utf8_ = None,
       text_utf8_ = None, selection_property_ = None, time_property_ = None;

  std::thread thread_;
  int wake_fd_ = -1;
  std::mutex mu_;  // the task queue and the flags below
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool dead_ = false;

  // Atomic because callers read the counters from their own threads.
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::uint64_t> incr_reads_{0};
  std::atomic<std::uint64_t> incr_sends_{0};

  // On the X thread only.
  bool owner_ = false;
  // Server time of our last takeover, or CurrentTime when none could be obtained.
  Time owned_at_ = CurrentTime;
  std::vector<PasteboardItem> items_;
  std::vector<IncrSend> sends_;
};

}  // namespace

std::expected<std::shared_ptr<X11Pasteboard>, std::string> make_x11_pasteboard(const std::string& display_name,
                                                                               X11PasteboardOptions options) {
  // Comes before connecting because Xlib's default handler ends the process on a protocol error,
  // such as a write to a requestor window that has gone away.
  display::install_x_error_handler();
  ::Display* dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (dpy == nullptr) return std::unexpected("cannot connect to the X server " + display_name);
  auto board = std::make_shared<X11PasteboardImpl>(dpy, options);
  // The board already holds the connection at this point, so returning here closes it through the
  // destructor.
  if (auto error = board->start()) return std::unexpected(std::move(*error));
  return board;
}

}  // namespace kova_host_macos::clipboard
