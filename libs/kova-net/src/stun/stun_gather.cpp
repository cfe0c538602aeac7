#include "kova_net/stun/stun_gather.hpp"

#include <algorithm>

#include "kova_net/host_addrs.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/stun/stun_client.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net {

namespace {

constexpr kova_rt::log::Logger kStunGatherLog(kGatherLogTarget);

void send_all(PathSocket& socket, const std::vector<StunSend>& sends) {
  // send_to hands "not connected" and "broken pipe" to record_failure and
  // drops every other error, as a lost request is retransmitted anyway.
  for (const auto& s : sends) socket.send_to(s.server, s.bytes);
}

}  // namespace

boost::asio::awaitable<std::vector<IceCandidate>> gather_reflexive_candidates(GatherSources src,
                                                                             RandomSource& random) {
  std::vector<IceCandidate> added;
  if (src.servers.empty()) co_return added;
  kova_rt::Clock& clock = *src.clock;

  // Subscribed before the requests leave, so no answer can slip past.
  auto answers = src.stun->answers();
  std::size_t first_result = 0;
  auto sends = src.stun->with([&](StunClient& c) {
    first_result = c.results().size();
    return c.start_request(src.servers, clock.now());
  });
  send_all(*src.socket, sends);
  const Instant overall = clock.now() + kGatherDeadline;

  for (;;) {
    auto next = src.stun->with([](StunClient& c) { return c.next_deadline(); });
    if (!next) break;
    const Instant wake = std::min(*next, overall);
    // Neither source is favoured when both are ready.
    if (random_u64(random) & 1)
      (void)co_await kova_rt::select(answers.on_changed(), kova_rt::on_deadline(clock, wake));
    else
      (void)co_await kova_rt::select(kova_rt::on_deadline(clock, wake), answers.on_changed());
    const Instant now = clock.now();
    if (now >= overall) break;
    send_all(*src.socket, src.stun->with([&](StunClient& c) { return c.poll_retransmits(now); }));
  }

  auto results = src.stun->with([](StunClient& c) { return c.results(); });
  for (std::size_t i = first_result; i < results.size(); ++i)
    kStunGatherLog.info(kMappedAddressMessage, kova_rt::log::kv("server", results[i].server.to_string()),
                        kova_rt::log::kv("mapped", results[i].mapped.to_string()));

  const auto host = src.local->snapshot();
  for (const StunResult& r : results) {
    // A mapped address equal to a host address means no translator on that
    // path: the host candidate already covers it.
    if (std::any_of(host.begin(), host.end(), [&](const IceCandidate& c) { return c.addr == r.mapped; }))
      continue;
    IceCandidate c = IceCandidate::new_local(CandidateKind::ServerReflexive, r.mapped, 0);
    if (src.local->add_server_reflexive(c)) added.push_back(std::move(c));
  }
  co_return added;
}

}  // namespace kova_net
