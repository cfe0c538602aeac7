// A kova session table on the test runtime's manual clock, with one inbox
// per connection that records what the connection's forwarder posts.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "fakes/fake_worker_link.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_session::testing {

class KovaSessionFixture : public ::testing::Test {
 protected:
  static ConnectionId connection(std::uint8_t b) {
    ConnectionId c;
    c.fill(b);
    return c;
  }

  // A join of viewer `viewer` to its kova session `kova` from connection `conn`.
  KovaJoin request(std::uint8_t viewer, std::uint8_t kova, std::uint8_t conn) {
    KovaJoin r;
    r.viewer_name = "Ann";
    r.viewer_identity = std::make_shared<const Bytes>(Bytes(8, viewer));
    r.host_identity = {0, 0, 0, 42};
    r.kova_id.fill(kova);
    r.connection = connection(conn);
    r.inbox = [this, c = r.connection](JoinedEvent e) {
      inboxes[c].push_back(std::move(e));
      return true;
    };
    r.executor = rt.executor();
    return r;
  }

  JoinedSession join(KovaJoin r) {
    auto j = table->join(std::move(r));
    EXPECT_TRUE(j);
    rt.run_until_idle();
    return std::move(*j);
  }

  std::optional<KovaSessionSummary> summary_of(const KovaId& id) {
    for (auto& s : table->list()) {
      if (s.handle == id) return s;
    }
    return std::nullopt;
  }

  std::map<ConnectionId, std::vector<JoinedEvent>> inboxes;
  kova_rt::TestRuntime rt;
  std::shared_ptr<KeptRegistry> kept = std::make_shared<KeptRegistry>(kova_trust::system_random_source());
  std::shared_ptr<KovaSessionTable> table =
      KovaSessionTable::create(kept, rt.clock(), std::chrono::seconds(300), kova_trust::system_random_source());
};

}  // namespace kova_session::testing
