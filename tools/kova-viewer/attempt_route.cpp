/*
 * Runs the viewer's ICE agent on one UDP socket and points a path-table alias at whichever host
 * address wins. reach() publishes the offer, waits for the answer, fills the first generation's
 * checks and starts tick(), which sends what due() picks. Incoming STUN enters through offer(),
 * which hands requests to on_request() and the rest to on_answer(). These work on the last entry
 * of generations_, guarded by m_. reach() polls for the first generation's selected pair, while
 * on_host_candidates() appends later generations, whose selected pair moves the route through
 * moved_to().
 */
#include "attempt_route.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kova/signal/v1/client.kova.hpp"
#include "kova/signal/v1/server.kova.hpp"
#include "kova_net/host_addrs.hpp"
#include "kova_net/path/path_table.hpp"
#include "kova_net/random.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_wire/names.hpp"

namespace kova_viewer {

namespace sig = kova::signal::v1;
using kova_net::SocketAddr;

namespace {

// Shorter than the pacing gap, so a request leaves at the first wake-up at or after its due time
// rather than a whole gap late.
constexpr kova_rt::Duration kAgentTick = std::chrono::milliseconds(10);
// RFC 8445: one request every Ta; a request unanswered is sent again after
// the retransmission time; a selected pair is checked now and then.
constexpr kova_rt::Duration kPacing = std::chrono::milliseconds(50);
// Applies to plain checks and nominations alike; each repeat is a new request with a new
// transaction id.
constexpr kova_rt::Duration kRetransmit = std::chrono::milliseconds(250);
constexpr kova_rt::Duration kConsent = std::chrono::seconds(2);
// PRIORITY of a request: peer-reflexive type preference 110, the highest
// local preference, component 1.
constexpr std::uint32_t kRequestPriority = (110u << 24) | (65535u << 8) | 255u;
constexpr std::uint16_t kRoleConflict = 487;

// A file that cannot be opened gives nullopt, which reach() takes as "not there yet" and polls
// again.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool write_whole(const std::filesystem::path& file, const std::string& bytes) {
  // Renamed into place, so the reader never sees half of it.
  const auto part = file.string() + ".part";
  {
    // The inner block closes the stream, and so flushes it, before the rename makes the file
    // visible under its final name.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
  return !ec;
}

// A candidate's address as the wire gives it, when the viewer can check it:
// UDP, a known kind (1 to 5), an address with a port.
std::optional<SocketAddr> checkable(std::int32_t kind, bool tcp, const std::string& addr) {
  if (tcp || kind < 1 || kind > 5) return std::nullopt;
  auto parsed = SocketAddr::parse(addr);
  if (!parsed || parsed->port == 0) return std::nullopt;
  return parsed;
}

// "both" is possible because the two flags are only ever set within a generation, so a host that
// changed its role midway shows up with both claims.
std::string role_word(bool controlled, bool controlling) {
  if (controlled && controlling) return "both";
  if (controlled) return "controlled";
  if (controlling) return "controlling";
  return "none";
}

}  // namespace

// Nothing is registered here, because weak_from_this() needs a shared_ptr owner that does not
// exist until construction is over; reach() does it. The clock is kept by reference and must
// outlive this object. say_ is called with m_ held in several places, so it must not call back
// into this object.
AttemptRoute::AttemptRoute(std::shared_ptr<kova_net::PathSocket> sock, kova_rt::Clock& clock, SocketAddr first_hop,
                           Say say)
    : sock_(std::move(sock)),
      clock_(clock),
      first_hop_(first_hop),
      say_(std::move(say)),
      ids_(kova_net::random_u64()) {}

// Each candidate carries the port of the one socket, since the same socket sends and receives for
// all of them.
std::vector<kova_net::IceCandidate> AttemptRoute::own_candidates(bool first_hop) const {
  const std::uint16_t port = sock_->local().port;
  std::vector<kova_net::IceCandidate> out;
  if (first_hop) {
    // The first hop is reached from loopback.
    out.push_back(kova_net::IceCandidate::new_local(kova_net::CandidateKind::Host,
                                                    SocketAddr::v4(127, 0, 0, 1, port), 0));
    return out;
  }
  for (const auto& ip : kova_net::list_interfaces(false)) {
    // Caps the list at eight interfaces, in the order they are listed.
    if (out.size() == 8) break;
    out.push_back(kova_net::IceCandidate::new_local(kova_net::CandidateKind::Host, SocketAddr{ip, port}, 0));
  }
  return out;
}

// The object must already be owned by a shared_ptr. On success the alias is returned, not the
// host's address, and the route beneath it is already set.
boost::asio::awaitable<std::expected<SocketAddr, std::string>> AttemptRoute::reach(
    const std::filesystem::path& folder, std::span<const std::uint8_t> viewer_cert, kova_rt::Duration limit) {
  // One deadline covers both waits: with a limit of 10 s, an answer that comes after 7 s leaves 3
  // s for the checks.
  const auto deadline = clock_.now() + limit;
  auto attempt = kova_net::random_bytes32();
  if (!attempt) co_return std::unexpected(std::string("no random values for the offer"));

  auto [events, unused] = kova_rt::broadcast::channel<kova_net::LinkEvent>(kova_net::kLinkEventCapacity);
  auto& table = sock_->table();
  const auto reg = table.register_conn(events, false);
  conn_ = reg.id;
  alias_ = reg.alias;
  // From here on packets may reach offer() while generations_ is still empty, which is why offer()
  // tests for that.
  table.set_sink(conn_, weak_from_this());
  table.add_sink(weak_from_this());

  auto first = new_generation(0);
  if (!first) co_return std::unexpected(first.error());
  // Copied out before the generation is moved into the list, so the offer can be built without
  // holding the lock.
  const auto local = first->local;
  const auto tie_breaker = first->tie_breaker;
  {
    std::lock_guard lock(m_);
    generations_.push_back(std::move(*first));
  }

  // The offer, through the signalling server's go-between.
  sig::ClientToSignal envelope;
  auto* offer = envelope.mutable_offer();
  // Only the first 16 of the 32 random bytes identify the attempt.
  offer->set_attempt(std::string(attempt->begin(), attempt->begin() + 16));
  offer->set_viewer_cert(std::string(viewer_cert.begin(), viewer_cert.end()));
  offer->mutable_ice()->set_ufrag(local.ufrag);
  offer->mutable_ice()->set_pwd(local.pwd);
  offer->mutable_ice()->set_tie_breaker(tie_breaker);
  offer->mutable_ice()->set_lite(false);
  for (const auto& c : own_candidates(false)) {
    sig::Candidate wire;
    // The wire numbers kinds from one above the enum, so enum value 0 goes out as 1; checkable()
    // expects that same numbering from the host.
    wire.set_kind(static_cast<std::int32_t>(c.kind) + 1);
    wire.set_addr(c.addr.to_string());
    wire.set_priority(c.priority);
    wire.set_foundation(c.foundation);
    offer->mutable_candidates()->push_back(std::move(wire));
  }
  offer->set_dialer(1);  // this viewer dials
  // Written only once generation 0 is in the list. A check the host sends before its answer has
  // been read is ignored, as the host's credentials are still unset.
  if (!write_whole(folder / "offer.bin", envelope.encode(kova_wire::Profile::Strict)))
    co_return std::unexpected("cannot write the offer into " + folder.string());

  std::optional<sig::Answer> answer;
  while (!answer) {
    if (clock_.now() >= deadline) co_return std::unexpected(std::string("no answer to the offer"));
    // A missing file means another round, but one that is there and does not decode ends the
    // attempt, so the answer has to appear whole.
    if (auto bytes = read_whole(folder / "answer.bin")) {
      auto decoded = sig::Answer::decode(*bytes, kova_wire::Profile::Strict);
      if (!decoded) co_return std::unexpected(std::string("the answer does not decode"));
      answer = std::move(*decoded);
      break;
    }
    co_await kova_rt::sleep_for(clock_, std::chrono::milliseconds(20));
  }
  // Tested before the credentials, so a host that declines without sending any is reported with
  // its own reason.
  if (answer->declined()) co_return std::unexpected("the host declined: " + answer->reason());
  if (!answer->has_ice() || !kova_net::valid_remote_credentials(answer->ice().ufrag(), answer->ice().pwd()))
    co_return std::unexpected(std::string("the answer carries no usable ICE credentials"));
  say_("answer_candidates", std::to_string(answer->candidates().size()));
  say_("answer_addresses_after_auth", answer->addresses_after_auth() ? "1" : "0");
  {
    // The credentials and the addresses go in under one lock, so offer() never sees the one
    // without the other.
    std::lock_guard lock(m_);
    auto& g = generations_.back();
    g.remote = kova_net::IceCredentials{answer->ice().ufrag(), answer->ice().pwd()};
    for (const auto& c : answer->candidates())
      if (auto addr = checkable(c.kind(), c.tcp(), c.addr())) g.checks.push_back(Check{*addr, {}, {}, false, false});
    // The first hop stands for the host until the upgrade brings its addresses.
    g.checks.push_back(Check{first_hop_, {}, {}, false, false});
  }
  // Started only now because due() needs a generation to work on; the coroutine is detached and
  // ends through stop() or the loss of its owner.
  kova_rt::spawn(co_await boost::asio::this_coro::executor, tick(), "viewer-ice").detach();

  std::optional<SocketAddr> selected;
  while (!selected) {
    if (clock_.now() >= deadline) co_return std::unexpected(std::string("no ICE pair to the host was selected"));
    co_await kova_rt::sleep_for(clock_, kAgentTick);
    // Taken after the sleep and released at the end of each round, so the mutex is never held
    // across a suspension.
    std::lock_guard lock(m_);
    // Reads the first generation, not the current one: on_answer() reports no move for generation
    // 0, so its selection is picked up here.
    selected = generations_.front().selected;
  }
  // The alias needs a route before the caller dials it.
  table.switch_route(conn_, kova_net::PathAddr::to(*selected));
  say_("attempt_route", selected->to_string());
  co_return alias_;
}

// Only builds the value: the host's credentials are still unset, and the caller adds it to
// generations_ under the lock.
std::expected<AttemptRoute::Generation, std::string> AttemptRoute::new_generation(std::uint32_t number) const {
  auto creds = kova_net::draw_ice_credentials();
  if (!creds) return std::unexpected(std::string("no random values for the ICE credentials"));
  Generation g;
  g.number = number;
  g.local = std::move(*creds);
  // The smallest tie-breaker: the viewer yields every role conflict, so a
  // host that claims the controlling role answers with a conflict the
  // viewer reports, rather than quietly giving way half the time.
  g.tie_breaker = 0;
  return g;
}

// Returns a reply only when a newer generation was started; in the other cases the current
// generation goes on, and so does the route.
std::optional<kova::v1::PathCandidates> AttemptRoute::on_host_candidates(const kova::v1::PathCandidates& host) {
  std::vector<SocketAddr> remotes;
  for (const auto& c : host.candidates())
    if (auto addr = checkable(kova_wire::enum_number(c.kind()), c.tcp(), c.addr())) remotes.push_back(*addr);
  const auto add_checks = [](Generation& g, const std::vector<SocketAddr>& addrs) {
    // An address already listed keeps its state, so a repeated candidate neither restarts a check
    // nor loses its validity.
    for (const auto& a : addrs)
      if (std::none_of(g.checks.begin(), g.checks.end(), [&](const Check& c) { return c.remote == a; }))
        g.checks.push_back(Check{a, {}, {}, false, false});
  };
  std::lock_guard lock(m_);
  if (generations_.empty()) return std::nullopt;
  auto& current = generations_.back();
  // With generation 1 running, a message for 1 adds addresses, one for 0 is dropped, and one for 2
  // or 5 starts afresh; numbers may skip.
  if (host.generation() <= current.number) {
    // More candidates of the running generation; an older one is stale.
    if (host.generation() == current.number) add_checks(current, remotes);
    return std::nullopt;
  }
  // Refusing here leaves the running generation untouched.
  if (!host.has_ice() || !kova_net::valid_remote_credentials(host.ice().ufrag(), host.ice().pwd())) {
    say_("upgrade_refused", "the host's candidates carry no usable ICE credentials");
    return std::nullopt;
  }
  auto next = new_generation(host.generation());
  if (!next) return std::nullopt;
  next->remote = kova_net::IceCredentials{host.ice().ufrag(), host.ice().pwd()};
  // The first hop is not added again; other addresses can still join when the host's own checks
  // arrive from them.
  add_checks(*next, remotes);
  std::string listed;
  for (const auto& a : remotes) listed += (listed.empty() ? "" : ",") + a.to_string();
  say_("upgrade_generation", std::to_string(host.generation()));
  say_("upgrade_host_candidates", listed);

  kova::v1::PathCandidates reply;
  reply.mutable_ice()->set_ufrag(next->local.ufrag);
  reply.mutable_ice()->set_pwd(next->local.pwd);
  reply.mutable_ice()->set_tie_breaker(next->tie_breaker);
  reply.mutable_ice()->set_lite(false);
  std::string own;
  for (const auto& c : own_candidates(false)) {
    own += (own.empty() ? "" : ",") + c.addr.to_string();
    kova::v1::PathCandidate wire;
    wire.set_kind(static_cast<kova::v1::PathCandidateKind>(static_cast<int>(c.kind) + 1));
    wire.set_addr(c.addr.to_string());
    wire.set_priority(c.priority);
    wire.set_foundation(c.foundation);
    reply.mutable_candidates()->push_back(std::move(wire));
  }
  say_("upgrade_viewer_candidates", own);
  reply.set_done(true);
  reply.set_generation(host.generation());
  // Makes the new generation current, so due() and offer() leave the old one alone from now on.
  // The push may reallocate the vector, so the reference `current` must not be used after it.
  generations_.push_back(std::move(*next));
  return reply;
}

// Gives at most one datagram per call. The caller holds m_ and guarantees that generations_ is not
// empty.
std::optional<AttemptRoute::Datagram> AttemptRoute::due(kova_net::Instant now) {
  Generation& g = generations_.back();
  if (!g.remote || g.checks.empty()) return std::nullopt;
  // The gap is shared by all checks of the generation; a new generation has no last request and
  // may send at once.
  if (g.last_request && now - *g.last_request < kPacing) return std::nullopt;
  Check* pick = nullptr;
  bool nominate = false;
  if (g.selected) {
    // Consent: the selected pair is checked now and then.
    for (auto& c : g.checks)
      if (c.remote == *g.selected && (!c.sent || now - *c.sent >= kConsent)) pick = &c;
  } else {
    // A valid pair is nominated first (regular nomination); otherwise the
    // first address that is due, new or unanswered.
    for (auto& c : g.checks) {
      // A pair that answered a plain check is asked again, this time with USE-CANDIDATE. If that
      // goes unanswered for 250 ms it is nominated again; until then the search moves on to other
      // pairs.
      if (g.controlling && c.valid && !(c.nominating && c.sent && now - *c.sent < kRetransmit)) {
        pick = &c;
        nominate = true;
        break;
      }
    }
    if (!pick) {
      for (auto& c : g.checks) {
        if (!c.valid && (!c.sent || now - *c.sent >= kRetransmit)) {
          pick = &c;
          break;
        }
      }
    }
  }
  if (!pick) return std::nullopt;
  // The receiver's fragment comes first: host "abcd" and viewer "wxyz" give "abcd:wxyz", the
  // mirror of what on_request() expects.
  std::vector<kova_net::StunAttr> attrs{
      kova_net::stun::Username{g.remote->ufrag + ":" + g.local.ufrag},
      kova_net::stun::Priority{kRequestPriority},
  };
  if (g.controlling) {
    attrs.push_back(kova_net::stun::IceControlling{g.tie_breaker});
  } else {
    attrs.push_back(kova_net::stun::IceControlled{g.tie_breaker});
  }
  if (nominate) attrs.push_back(kova_net::stun::UseCandidate{});
  // The new id replaces the old one, so a late answer to an earlier try no longer matches in
  // on_answer().
  pick->id = ids_.next();
  auto bytes = kova_net::encode_stun(kova_net::StunClass::Request, pick->id, attrs,
                                     {kova_net::stun_key(g.remote->pwd), true});
  if (!bytes) return std::nullopt;
  // Recorded only when encoding worked; a failed one leaves the timers alone, so the next tick
  // tries again.
  pick->sent = now;
  pick->nominating = nominate;
  g.last_request = now;
  return Datagram{pick->remote, std::move(*bytes)};
}

// Runs under m_. A nullopt means no reply, and offer() then reports the packet as not taken.
std::optional<AttemptRoute::Datagram> AttemptRoute::on_request(const SocketAddr& src,
                                                               std::span<const std::uint8_t> bytes,
                                                               const kova_net::StunMessage& msg, bool& learnt) {
  Generation& g = generations_.back();
  const auto* user = msg.find<kova_net::stun::Username>();
  // Only the current fragments pass, so checks for an earlier generation are ignored. The prefix
  // test comes first, which keeps the substr() within the string.
  if (!g.remote || !user || !user->value.starts_with(g.local.ufrag + ":") ||
      user->value.substr(g.local.ufrag.size() + 1) != g.remote->ufrag)
    return std::nullopt;
  // Requests are sealed with the receiver's password, here the viewer's. Nothing in the generation
  // changes until this passes.
  if (!kova_net::verify_integrity(bytes, msg, kova_net::stun_key(g.local.pwd))) return std::nullopt;
  const auto* controlled = msg.find<kova_net::stun::IceControlled>();
  const auto* controlling = msg.find<kova_net::stun::IceControlling>();
  // Noted before any conflict is settled, so report() also shows a claim that was then refused.
  if (controlled) g.host_controlled = true;
  if (controlling) g.host_controlling = true;
  const auto answer = [&](kova_net::StunClass cls, std::vector<kova_net::StunAttr> attrs) -> std::optional<Datagram> {
    auto out = kova_net::encode_stun(cls, msg.id, attrs, {kova_net::stun_key(g.local.pwd), true});
    if (!out) return std::nullopt;
    return Datagram{src, std::move(*out)};
  };
  // A role conflict (RFC 8445, 7.3.1.1): the larger tie-breaker keeps its role.
  if ((controlling && g.controlling) || (controlled && !g.controlling)) {
    if (!g.role_conflict)
      say_("role_conflict", fmt::format("the host's check claims our role in generation {}", g.number));
    g.role_conflict = true;
    const std::uint64_t theirs = controlling ? controlling->tie_breaker : controlled->tie_breaker;
    // With tie-breakers 0 here and 7 there, a controlling viewer gets false against true, falls
    // through and becomes controlled. A controlled viewer gets false against false, keeps its role
    // and answers 487.
    if ((g.tie_breaker >= theirs) == g.controlling)
      return answer(kova_net::StunClass::Error, {kova_net::stun::ErrorCode{kRoleConflict, "Role Conflict"}});
    g.controlling = !g.controlling;
  }
  // An address the viewer did not know is a peer-reflexive candidate, and
  // its check is triggered.
  auto known = std::find_if(g.checks.begin(), g.checks.end(), [&](const Check& c) { return c.remote == src; });
  if (known == g.checks.end()) {
    g.checks.push_back(Check{src, {}, {}, false, false});
  } else if (!known->valid) {
    // Makes the check due again at once, subject to pacing; the answer to its outstanding request
    // will no longer match.
    known->sent.reset();
  }
  // Only upgrade generations report the source, which offer() then adds to the connection's
  // remotes.
  learnt = g.number > 0;
  return answer(kova_net::StunClass::Success, {kova_net::stun::XorMappedAddress{src}});
}

// Runs under m_. `sent` stays set after an answer, so a duplicate still matches, but it cannot
// select a second time.
std::optional<SocketAddr> AttemptRoute::on_answer(const SocketAddr& src, std::span<const std::uint8_t> bytes,
                                                  const kova_net::StunMessage& msg) {
  Generation& g = generations_.back();
  auto check = std::find_if(g.checks.begin(), g.checks.end(),
                            [&](const Check& c) { return c.sent && c.id == msg.id; });
  // Answers come from where the request went (RFC 8445, 7.2.5.2.1), sealed
  // with the host's password.
  if (check == g.checks.end() || check->remote != src || !g.remote ||
      !kova_net::verify_integrity(bytes, msg, kova_net::stun_key(g.remote->pwd)))
    return std::nullopt;
  if (msg.cls == kova_net::StunClass::Error) {
    const auto* error = msg.find<kova_net::stun::ErrorCode>();
    if (error && error->code == kRoleConflict) {
      if (!g.role_conflict)
        say_("role_conflict", fmt::format("the host refused our role in generation {}", g.number));
      g.role_conflict = true;
      g.controlling = !g.controlling;
      // Cleared so that the check is repeated soon under the new role; other error codes leave it
      // to the normal retransmission.
      check->sent.reset();
    }
    return std::nullopt;
  }
  if (msg.cls != kova_net::StunClass::Success) return std::nullopt;
  check->valid = true;
  // An answer to a plain check only makes the pair valid, which lets due() nominate it. Once a
  // pair is selected, later answers, consent ones included, change nothing.
  if (!check->nominating || g.selected) return std::nullopt;
  g.selected = check->remote;
  return g.number > 0 ? g.selected : std::nullopt;
}

// Must be called without m_, which it locks itself.
void AttemptRoute::moved_to(const SocketAddr& addr) {
  {
    std::lock_guard lock(m_);
    // Taken before the switch, so that what is heard on the new route afterwards counts as later
    // in report().
    switched_at_ = clock_.now();
  }
  if (sock_->table().switch_route(conn_, kova_net::PathAddr::to(addr))) say_("upgrade_route", addr.to_string());
}

bool AttemptRoute::offer(kova_net::Instant, const kova_net::PathAddr& src, std::span<const std::uint8_t> bytes) {
  if (!src.direct) return false;
  auto msg = kova_net::decode_stun(bytes);
  if (!msg) return false;
  // Turns an IPv4-mapped IPv6 source into plain IPv4, so that it compares equal to the addresses
  // in the checks.
  const SocketAddr from = src.direct->unmapped();
  std::optional<Datagram> reply;
  std::optional<SocketAddr> moved;
  bool learnt = false;
  bool taken = false;
  {
    // State changes happen under the lock; the socket and table calls wait until it is released.
    std::lock_guard lock(m_);
    if (generations_.empty()) return false;
    if (msg->cls == kova_net::StunClass::Request) {
      reply = on_request(from, bytes, *msg, learnt);
      taken = reply.has_value();
    } else {
      moved = on_answer(from, bytes, *msg);
      // A STUN message that is not a request is consumed even if it matches no check.
      taken = true;
    }
  }
  // The host may move its packets here before this viewer selects.
  if (learnt) sock_->table().add_remote(conn_, from);
  // Sent after the source has been added as a remote, so the table knows the address before the
  // host learns that its check succeeded.
  if (reply) sock_->send_to(reply->dest, reply->bytes);
  if (moved) moved_to(*moved);
  return taken;
}

boost::asio::awaitable<void> AttemptRoute::tick() {
  // A shared_ptr held here would keep the object alive until stop().
  const std::weak_ptr<AttemptRoute> weak = weak_from_this();
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || stopped_.load()) co_return;
      std::optional<Datagram> out;
      {
        std::lock_guard lock(m_);
        out = due(clock_.now());
      }
      if (out) sock_->send_to(out->dest, out->bytes);
    }
    co_await kova_rt::sleep_for(clock_, kAgentTick);
  }
}

void AttemptRoute::report() const {
  std::lock_guard lock(m_);
  for (const auto& g : generations_) {
    say_(fmt::format("host_role_generation_{}", g.number), role_word(g.host_controlled, g.host_controlling));
    if (g.role_conflict) say_(fmt::format("role_conflict_generation_{}", g.number), "1");
  }
  if (generations_.empty()) return;
  const auto& last = generations_.back();
  say_("viewer_role", last.controlling ? "controlling" : "controlled");
  // Printed only if an upgrade moved the route and the latest generation has a selected pair.
  if (switched_at_ && last.selected) {
    const auto heard = sock_->table().last_heard(conn_, kova_net::PathAddr::to(*last.selected));
    // Strictly later than the switch: a packet heard before it, or at the same instant, gives "0".
    say_("heard_on_upgraded_route", heard && *heard > *switched_at_ ? "1" : "0");
  }
}

}  // namespace kova_viewer
