// Which upload holds which destination, across every session of the
// process, and how the same upload come back on another session takes its
// hold over.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kova_rt/notify.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/files/transfer.hpp"

namespace kova_session::transfer {

// One upload's hold on its destinations, shared by every claim it made (its
// plan and re-plans on the same session).
struct UploadHold {
  explicit UploadHold(const UploadOwner& owner)
      : registry(owner.registry), transfer(owner.transfer), viewer_key(owner.viewer_key) {}
  std::weak_ptr<TransferRegistry> registry;
  std::uint64_t transfer = 0;
  std::vector<std::uint8_t> viewer_key;
  std::atomic<bool> gave_way{false};
  kova_rt::Notify giving_way;  // woken once, as it gives way

  // Whether `owner` plans on this hold's session: the registries are told
  // apart by their control blocks, which stay distinct once the session is
  // gone, when another session's registry may have its memory.
  bool on_session_of(const UploadOwner& owner) const {
    return !registry.owner_before(owner.registry) && !owner.registry.owner_before(registry);
  }
};

class DestinationClaim {
 public:
  DestinationClaim(std::vector<std::string> keys, std::shared_ptr<UploadHold> hold)
      : keys_(std::move(keys)), hold_(std::move(hold)) {}
  DestinationClaim(const DestinationClaim&) = delete;
  DestinationClaim& operator=(const DestinationClaim&) = delete;
  ~DestinationClaim();

  UploadHold& hold() const { return *hold_; }

 private:
  std::vector<std::string> keys_;
  std::shared_ptr<UploadHold> hold_;
};

namespace {

// Who holds a destination, and how many of its claims name it.
struct ClaimHolder {
  std::weak_ptr<UploadHold> hold;
  std::size_t claims = 0;
};

struct ClaimTable {
  std::mutex m;
  std::map<std::string, ClaimHolder, std::less<>> held;
  kova_rt::Notify released;  // some claim ended
};

// One table for the process: the sessions of every viewer write through the
// same file system.
ClaimTable& claim_table() {
  static ClaimTable table;
  return table;
}

// One spelling per path, so "a//b" and "a/b" are the same destination.
std::string claim_key(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// The refusal names who holds the destination and until when; another
// viewer's transfer stays its own.
std::string busy_detail(bool same_viewer, std::uint64_t transfer) {
  if (!same_viewer) return "in use by another viewer's upload, held until it ends or its connection closes";
  return fmt::format("in use by this viewer's upload {}, held until it ends or its connection closes", transfer);
}

// One look at the table: the claim made, a refusal, or the holds that must
// give way first (with the position of the first destination they hold).
struct Look {
  std::shared_ptr<const DestinationClaim> claim;
  std::optional<ClaimRefusal> refusal;
  std::vector<std::shared_ptr<UploadHold>> in_the_way;
  std::size_t first_in_the_way = 0;
};

Look look(const UploadOwner& owner, const std::vector<std::string>& keys) {
  ClaimTable& table = claim_table();
  std::lock_guard lock(table.m);
  Look out;
  std::shared_ptr<UploadHold> own;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = table.held.find(keys[i]);
    if (it == table.held.end()) continue;
    // A holder listed here has a live claim, and so a live hold.
    auto hold = it->second.hold.lock();
    if (!hold) continue;
    const bool same_viewer = !owner.viewer_key.empty() && hold->viewer_key == owner.viewer_key;
    const bool same_transfer = hold->transfer == owner.transfer;
    if (same_transfer && hold->on_session_of(owner) && !hold->gave_way) {
      own = std::move(hold);
      continue;
    }
    if (same_viewer && same_transfer && !hold->on_session_of(owner)) {
      if (out.in_the_way.empty()) out.first_in_the_way = i;
      if (std::find(out.in_the_way.begin(), out.in_the_way.end(), hold) == out.in_the_way.end()) {
        out.in_the_way.push_back(std::move(hold));
      }
      continue;
    }
    out.refusal = ClaimRefusal{i, busy_detail(same_viewer, hold->transfer)};
    return out;
  }
  if (!out.in_the_way.empty()) return out;
  if (!own) own = std::make_shared<UploadHold>(owner);
  for (const auto& key : keys) ++table.held.try_emplace(key, ClaimHolder{own, 0}).first->second.claims;
  out.claim = std::make_shared<const DestinationClaim>(keys, std::move(own));
  return out;
}

// The upload of `hold` ends on its session: its frames stop reading, and
// its entry goes (after the registry's lock: the entry's claim ends in the
// claim table's).
void give_way(UploadHold& hold) {
  if (hold.gave_way.exchange(true)) return;
  hold.giving_way.notify_waiters();
  std::optional<UploadEntry> gone;
  if (auto registry = hold.registry.lock()) {
    std::lock_guard lock(registry->m);
    auto it = registry->uploads.find(hold.transfer);
    if (it != registry->uploads.end() && it->second.claim && &it->second.claim->hold() == &hold) {
      gone = std::move(it->second);
      registry->uploads.erase(it);
    }
  }
}

// Fills `out` from the stream.
boost::asio::awaitable<std::expected<void, ErrorKind>> read_all(ControlRecv& stream, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto r = co_await stream.read(out.subspan(filled));
    if (!r || *r == 0) co_return std::unexpected(ErrorKind::protocol("stream ended early"));
    filled += *r;
  }
  co_return std::expected<void, ErrorKind>{};
}

}  // namespace

DestinationClaim::~DestinationClaim() {
  ClaimTable& table = claim_table();
  {
    std::lock_guard lock(table.m);
    for (const auto& key : keys_) {
      auto it = table.held.find(key);
      if (it != table.held.end() && --it->second.claims == 0) table.held.erase(it);
    }
  }
  table.released.notify_waiters();
}

boost::asio::awaitable<std::expected<std::shared_ptr<const DestinationClaim>, ClaimRefusal>> claim_destinations(
    UploadOwner owner, std::vector<std::string> destinations, kova_rt::Clock* clock, std::function<void()> on_wait) {
  for (auto& d : destinations) d = claim_key(d);
  std::optional<kova_rt::Instant> deadline;
  if (clock) deadline = clock->now() + kTakeOverPatience;
  for (;;) {
    // Taken before the look, so a claim that ends after it is not missed.
    auto released = claim_table().released.enable();
    Look found = look(owner, destinations);
    if (found.claim) co_return std::move(found.claim);
    if (found.refusal) co_return std::unexpected(std::move(*found.refusal));
    for (const auto& hold : found.in_the_way) give_way(*hold);
    const std::size_t position = found.first_in_the_way;
    found = {};
    if (on_wait) std::exchange(on_wait, {})();
    if (!clock) {
      co_await released.wait();
      continue;
    }
    auto r = co_await kova_rt::select(released.on_notified(), kova_rt::on_deadline(*clock, *deadline));
    if (r.index() == 1) co_return std::unexpected(ClaimRefusal{position, busy_detail(true, owner.transfer)});
  }
}

boost::asio::awaitable<std::expected<void, ErrorKind>> read_claimed(ControlRecv& stream, std::span<std::uint8_t> out,
                                                                   const DestinationClaim* claim) {
  if (!claim) co_return co_await read_all(stream, out);
  UploadHold& hold = claim->hold();
  const auto taken = [] { return std::unexpected(ErrorKind::protocol("taken over by another connection")); };
  auto giving_way = hold.giving_way.enable();
  if (hold.gave_way) co_return taken();
  // The read and the wait for the give-way side by side, as one operation of
  // this coroutine that completes only once both have ended (the one that
  // lost cancelled), also when this coroutine is aborted: the read never
  // outlives the stream and the buffer it was lent.
  namespace experimental = boost::asio::experimental;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto reading = boost::asio::co_spawn(ex, read_all(stream, out), boost::asio::deferred);
  auto waiting = boost::asio::co_spawn(ex, giving_way.wait(), boost::asio::deferred);
  auto both = experimental::make_parallel_group(std::move(reading), std::move(waiting));
  auto [order, read_failed, read, wait_failed] =
      co_await std::move(both).async_wait(experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0 && !read_failed) co_return std::move(read);
  if (order[0] == 1 && !wait_failed) co_return taken();
  // Ended by the abort of this coroutine, which goes on up.
  std::rethrow_exception(read_failed ? read_failed : wait_failed);
}

}  // namespace kova_session::transfer
