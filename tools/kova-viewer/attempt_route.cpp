#include "attempt_route.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kova/signal/v1/client.kova.hpp"
#include "kova/signal/v1/server.kova.hpp"
#include "kova_net/attempt/attempt.hpp"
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

constexpr kova_rt::Duration kAgentTick = std::chrono::milliseconds(10);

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
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
  return !ec;
}

std::string role_word(bool controlled, bool controlling) {
  if (controlled && controlling) return "both";
  if (controlled) return "controlled";
  if (controlling) return "controlling";
  return "none";
}

}  // namespace

AttemptRoute::AttemptRoute(std::shared_ptr<kova_net::PathSocket> sock, kova_rt::Clock& clock, SocketAddr first_hop,
                           Say say)
    : sock_(std::move(sock)), clock_(clock), first_hop_(first_hop), say_(std::move(say)) {}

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
    if (out.size() == 8) break;
    out.push_back(kova_net::IceCandidate::new_local(kova_net::CandidateKind::Host, SocketAddr{ip, port}, 0));
  }
  return out;
}

boost::asio::awaitable<std::expected<SocketAddr, std::string>> AttemptRoute::reach(
    const std::filesystem::path& folder, std::span<const std::uint8_t> viewer_cert, kova_rt::Duration limit) {
  const auto deadline = clock_.now() + limit;
  auto creds = kova_net::draw_ice_credentials();
  auto attempt = kova_net::random_bytes32();
  if (!creds || !attempt) co_return std::unexpected(std::string("no random values for the offer"));

  auto [events, unused] = kova_rt::broadcast::channel<kova_net::LinkEvent>(kova_net::kLinkEventCapacity);
  auto& table = sock_->table();
  const auto reg = table.register_conn(events, false);
  conn_ = reg.id;
  alias_ = reg.alias;
  table.set_sink(conn_, weak_from_this());
  table.add_sink(weak_from_this());

  kova_net::IceAgentSettings settings;
  settings.size_probing = false;
  const auto tie_breaker = kova_net::random_u64();
  {
    std::lock_guard lock(m_);
    agents_.push_back(std::make_unique<Agent>(
        0, kova_net::IceAgent(*creds, tie_breaker, true, settings, kova_net::random_u64())));
    for (const auto& c : own_candidates(true)) agents_.back()->agent.add_local_candidate(c);
  }

  // The offer, through the signalling server's go-between.
  sig::ClientToSignal envelope;
  auto* offer = envelope.mutable_offer();
  offer->set_attempt(std::string(attempt->begin(), attempt->begin() + 16));
  offer->set_viewer_cert(std::string(viewer_cert.begin(), viewer_cert.end()));
  offer->mutable_ice()->set_ufrag(creds->ufrag);
  offer->mutable_ice()->set_pwd(creds->pwd);
  offer->mutable_ice()->set_tie_breaker(tie_breaker);
  offer->mutable_ice()->set_lite(false);
  const auto own = own_candidates(false);
  offer->set_candidates(kova_net::attempt::local_wire_candidates(own));
  offer->set_dialer(1);  // this viewer dials
  if (!write_whole(folder / "offer.bin", envelope.encode(kova_wire::Profile::Strict)))
    co_return std::unexpected("cannot write the offer into " + folder.string());

  std::optional<sig::Answer> answer;
  while (!answer) {
    if (clock_.now() >= deadline) co_return std::unexpected(std::string("no answer to the offer"));
    if (auto bytes = read_whole(folder / "answer.bin")) {
      auto decoded = sig::Answer::decode(*bytes, kova_wire::Profile::Strict);
      if (!decoded) co_return std::unexpected(std::string("the answer does not decode"));
      answer = std::move(*decoded);
      break;
    }
    co_await kova_rt::sleep_for(clock_, std::chrono::milliseconds(20));
  }
  if (answer->declined()) co_return std::unexpected("the host declined: " + answer->reason());
  if (!answer->has_ice() || !kova_net::valid_remote_credentials(answer->ice().ufrag(), answer->ice().pwd()))
    co_return std::unexpected(std::string("the answer carries no usable ICE credentials"));
  say_("answer_candidates", std::to_string(answer->candidates().size()));
  say_("answer_addresses_after_auth", answer->addresses_after_auth() ? "1" : "0");
  {
    std::lock_guard lock(m_);
    auto& a = agents_.back()->agent;
    a.set_remote_credentials(kova_net::IceCredentials{answer->ice().ufrag(), answer->ice().pwd()});
    for (const auto& c : kova_net::attempt::convert_candidates(answer->candidates(), 32)) a.add_remote_candidate(c);
    // The first hop stands for the host until the upgrade brings its addresses.
    a.add_remote_candidate(kova_net::IceCandidate::new_local(kova_net::CandidateKind::Host, first_hop_, 0));
  }
  kova_rt::spawn(co_await boost::asio::this_coro::executor, tick(), "viewer-ice").detach();

  std::optional<SocketAddr> selected;
  while (!selected) {
    if (clock_.now() >= deadline) co_return std::unexpected(std::string("no ICE pair to the host was selected"));
    co_await kova_rt::sleep_for(clock_, kAgentTick);
    std::lock_guard lock(m_);
    selected = agents_.front()->selected;
  }
  table.switch_route(conn_, kova_net::PathAddr::to(*selected));
  say_("attempt_route", selected->to_string());
  co_return alias_;
}

std::optional<kova::v1::PathCandidates> AttemptRoute::on_host_candidates(const kova::v1::PathCandidates& host) {
  std::lock_guard lock(m_);
  if (agents_.empty()) return std::nullopt;
  auto& current = *agents_.back();
  const auto remotes = [&host] {
    std::vector<kova_net::IceCandidate> out;
    for (const auto& c : host.candidates()) {
      const auto kind = kova_wire::enum_number(c.kind());
      if (c.tcp() || kind < 1 || kind > 5) continue;
      auto addr = SocketAddr::parse(c.addr());
      if (!addr || addr->port == 0) continue;
      out.push_back(kova_net::IceCandidate{c.foundation(), *addr, c.priority(), 0,
                                           static_cast<kova_net::CandidateKind>(kind - 1)});
    }
    return out;
  }();
  if (host.generation() <= current.generation) {
    // More candidates of the running generation; an older one is stale.
    if (host.generation() == current.generation)
      for (const auto& c : remotes) current.agent.add_remote_candidate(c);
    return std::nullopt;
  }
  if (!host.has_ice() || !kova_net::valid_remote_credentials(host.ice().ufrag(), host.ice().pwd())) {
    say_("upgrade_refused", "the host's candidates carry no usable ICE credentials");
    return std::nullopt;
  }
  auto creds = kova_net::draw_ice_credentials();
  if (!creds) return std::nullopt;
  kova_net::IceAgentSettings settings;
  settings.size_probing = false;
  const auto tie_breaker = kova_net::random_u64();
  auto next = std::make_unique<Agent>(
      host.generation(), kova_net::IceAgent(*creds, tie_breaker, true, settings, kova_net::random_u64()));
  const auto own = own_candidates(false);
  for (const auto& c : own) next->agent.add_local_candidate(c);
  next->agent.set_remote_credentials(kova_net::IceCredentials{host.ice().ufrag(), host.ice().pwd()});
  std::string listed;
  for (const auto& c : remotes) {
    next->agent.add_remote_candidate(c);
    listed += (listed.empty() ? "" : ",") + c.addr.to_string();
  }
  agents_.push_back(std::move(next));
  say_("upgrade_generation", std::to_string(host.generation()));
  say_("upgrade_host_candidates", listed);

  kova::v1::PathCandidates reply;
  reply.mutable_ice()->set_ufrag(creds->ufrag);
  reply.mutable_ice()->set_pwd(creds->pwd);
  reply.mutable_ice()->set_tie_breaker(tie_breaker);
  reply.mutable_ice()->set_lite(false);
  for (const auto& c : own) {
    kova::v1::PathCandidate wire;
    wire.set_kind(static_cast<kova::v1::PathCandidateKind>(static_cast<int>(c.kind) + 1));
    wire.set_addr(c.addr.to_string());
    wire.set_priority(c.priority);
    wire.set_foundation(c.foundation);
    reply.mutable_candidates()->push_back(std::move(wire));
  }
  reply.set_done(true);
  reply.set_generation(host.generation());
  return reply;
}

bool AttemptRoute::offer(kova_net::Instant now, const kova_net::PathAddr& src, std::span<const std::uint8_t> bytes) {
  if (!src.direct) return false;
  auto msg = kova_net::decode_stun(bytes);
  if (!msg) return false;
  bool consumed = false;
  bool learn = false;
  {
    std::lock_guard lock(m_);
    if (agents_.empty()) return false;
    Agent& a = *agents_.back();
    consumed = a.agent.handle_message(now, *src.direct, bytes, *msg);
    if (consumed && msg->cls == kova_net::StunClass::Request) {
      if (msg->find<kova_net::stun::IceControlled>()) a.host_controlled = true;
      if (msg->find<kova_net::stun::IceControlling>()) a.host_controlling = true;
      // The host may move its packets here before this agent selects.
      learn = a.generation > 0;
    }
    if (consumed) a.agent.step(now);
  }
  if (learn) sock_->table().add_remote(conn_, src.direct->unmapped());
  flush();
  return consumed;
}

void AttemptRoute::flush() {
  std::vector<kova_net::IceTransmit> out;
  std::optional<SocketAddr> moved;
  {
    std::lock_guard lock(m_);
    if (agents_.empty()) return;
    Agent& a = *agents_.back();
    out = a.agent.take_transmits();
    for (const auto& e : a.agent.take_events()) {
      const auto* sel = std::get_if<kova_net::IceEvent::Selected>(&e.value);
      if (!sel) continue;
      a.selected = sel->addr;
      if (a.generation > 0) moved = sel->addr;
    }
    if (moved) switched_at_ = clock_.now();
  }
  for (const auto& t : out) sock_->send_to(t.dest, t.bytes);
  if (moved && sock_->table().switch_route(conn_, kova_net::PathAddr::to(*moved)))
    say_("upgrade_route", moved->to_string());
}

boost::asio::awaitable<void> AttemptRoute::tick() {
  const std::weak_ptr<AttemptRoute> weak = weak_from_this();
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || stopped_.load()) co_return;
      {
        std::lock_guard lock(m_);
        agents_.back()->agent.handle_timeout(clock_.now());
      }
      flush();
    }
    co_await kova_rt::sleep_for(clock_, kAgentTick);
  }
}

void AttemptRoute::report() const {
  std::lock_guard lock(m_);
  for (const auto& a : agents_)
    say_(fmt::format("host_role_generation_{}", a->generation), role_word(a->host_controlled, a->host_controlling));
  if (!agents_.empty())
    say_("viewer_role",
         agents_.back()->agent.role() == kova_net::IceRole::Controlling ? "controlling" : "controlled");
  if (switched_at_ && agents_.back()->selected) {
    const auto heard = sock_->table().last_heard(conn_, kova_net::PathAddr::to(*agents_.back()->selected));
    say_("heard_on_upgraded_route", heard && *heard > *switched_at_ ? "1" : "0");
  }
}

}  // namespace kova_viewer
