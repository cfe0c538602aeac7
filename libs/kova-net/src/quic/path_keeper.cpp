#include "quic/path_keeper.hpp"

#include <algorithm>

namespace kova_net::quic::detail {

void AddressBudget::proven(const SocketAddr& a) {
  std::erase_if(unproven_, [&](const Unproven& u) { return u.addr == a; });
  std::erase(proven_, a);
  if (proven_.size() == kKept) proven_.erase(proven_.begin());
  proven_.push_back(a);
}

bool AddressBudget::is_proven(const SocketAddr& a) const {
  return std::find(proven_.begin(), proven_.end(), a) != proven_.end();
}

AddressBudget::Unproven* AddressBudget::find(const SocketAddr& a) {
  auto it = std::find_if(unproven_.begin(), unproven_.end(), [&](const Unproven& u) { return u.addr == a; });
  return it == unproven_.end() ? nullptr : &*it;
}

void AddressBudget::received(const SocketAddr& from, std::size_t n) {
  if (is_proven(from)) return;
  Unproven* u = find(from);
  if (u == nullptr) {
    if (unproven_.size() == kKept) unproven_.erase(unproven_.begin());
    u = &unproven_.emplace_back(Unproven{from, 0, 0});
  }
  u->received += n;
}

bool AddressBudget::take(const SocketAddr& to, std::size_t n) {
  if (is_proven(to)) return true;
  Unproven* u = find(to);
  if (u == nullptr || u->sent + n > kFactor * u->received) return false;
  u->sent += n;
  return true;
}

}  // namespace kova_net::quic::detail
