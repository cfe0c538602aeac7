/*
 * Gets one relay leg out of two ways to connect and hands it to a sink. UDP starts first; the
 * WebSocket attempt follows after a head start or at once when UDP fails. The first success wins,
 * and an error comes back only when both have failed, namely that of the attempt that ended last.
 */
#include "kova_net/relay/relay_select.hpp"

#include "kova_net/relay/relay_udp.hpp"
#include "kova_net/relay/relay_ws.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net {

namespace {

using Outcome = std::expected<std::shared_ptr<RelayLeg>, EndpointError>;

// Folds two layers of failure into one: a task that could not be joined becomes a relay error,
// otherwise the attempt's own result is passed on.
Outcome joined(std::expected<Outcome, kova_rt::JoinError> r) {
  if (!r) return std::unexpected(relay_error(std::string(kova_rt::to_string(r.error()))));
  return std::move(*r);
}

}  // namespace

boost::asio::awaitable<Outcome> race_relay_legs(RelayConnect udp, RelayConnect ws,
                                                const boost::asio::any_io_executor& ex, kova_rt::Clock& clock) {
  auto udp_task = kova_rt::spawn(ex, udp(), "relay-udp-connect");
  // Head start: the WebSocket connect begins after 300 ms or when UDP failed.
  {
    auto first = co_await kova_rt::select(udp_task.on_join(), kova_rt::on_timeout(clock, kUdpHeadStart));
    if (first.index() == 0) {
      Outcome r = joined(std::move(std::get<0>(first)));
      // A failed UDP attempt does not use up the rest of the head start: the WebSocket attempt
      // starts right here.
      if (r) co_return r;
      co_return joined(co_await kova_rt::spawn(ex, ws(), "relay-ws-connect").join());
    }
  }
  auto ws_task = kova_rt::spawn(ex, ws(), "relay-ws-connect");
  // The UDP attempt was not stopped by the timeout, so it can still win from here on.
  auto next = co_await kova_rt::select(udp_task.on_join(), ws_task.on_join());
  Outcome r = joined(next.index() == 0 ? std::move(std::get<0>(next)) : std::move(std::get<1>(next)));
  // This must be the task that has not been joined, as it is the one still to be aborted or waited
  // for.
  auto& other = next.index() == 0 ? ws_task : udp_task;
  if (r) {
    // Abandoned mid-way: what it opened goes with its frame.
    other.abort();
    co_return r;
  }
  // The first to end has failed, so the other one decides, without a time limit of its own here.
  co_return joined(co_await other.join());
}

void deliver_relay_outcome(Outcome outcome, const RelayLegSink& sink, NetEventSink& events) {
  if (!outcome) {
    const NetField field{"error", outcome.error().text()};
    events.event("kova.net.relay_failed", std::span(&field, 1));
    return;
  }
  std::shared_ptr<RelayLeg> leg = std::move(*outcome);
  const NetField label{"leg", std::string(leg->kind_name())};
  events.count("kova.net.relay_bound", 1, std::span(&label, 1));
  // A refused leg is destroyed here, which closes it.
  (void)sink(std::move(leg));
}

boost::asio::awaitable<void> select_relay_leg(RelayTicketFields ticket, RelayContext ctx, RelayLegSink sink, ConnId conn,
                                              std::shared_ptr<NetEventSink> events) {
  // Both lambdas refer to this coroutine's own parameters. They are called only during the race
  // awaited below, while those are alive.
  RelayConnect udp = [&]() { return connect_udp_relay(ticket.udp, ticket.ws, ticket.ticket, ctx); };
  RelayConnect ws = [&]() { return connect_relay(ticket.ws, ticket.ticket, ctx, conn); };
  auto outcome = co_await race_relay_legs(udp, ws, ctx.executor, *ctx.clock);
  deliver_relay_outcome(std::move(outcome), sink, *events);
}

}  // namespace kova_net
