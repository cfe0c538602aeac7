#include <gtest/gtest.h>

#include "kova_trust/approvals/local_hub.hpp"

namespace kova_trust {
namespace {

kova::local::v1::LocalEvent withdrawn(char id) {
  kova::local::v1::LocalEvent e;
  e.set_approval_withdrawn(std::string(32, id));
  return e;
}

// Approval events reach only the console frontends of the addressed user,
// numbered per client, stamped with the boot id; closed and overflowing
// clients leave the fan-out.
TEST(FanoutLocalHub, DeliversToTheUsersConsoleFrontendsOnly) {
  FanoutLocalHub hub(std::string(16, 'b'));
  auto frontend = hub.add_client(501, true, false);
  auto other_app = hub.add_client(501, false, false);
  auto root = hub.add_client(0, false, true);
  auto other_user = hub.add_client(502, true, false);
  EXPECT_EQ(hub.approval_clients(501), 1u);
  EXPECT_EQ(hub.approval_clients(0), 0u);

  hub.deliver_to_approval_clients(501, withdrawn('a'));
  hub.deliver_to_approval_clients(501, withdrawn('b'));
  for (std::uint64_t seq : {1u, 2u}) {
    auto e = frontend.try_recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sequence(), seq);
    EXPECT_EQ(e->daemon_boot_id(), std::string(16, 'b'));
    EXPECT_EQ(e->approval_withdrawn(), std::string(32, seq == 1 ? 'a' : 'b'));
  }
  EXPECT_FALSE(other_app.try_recv());
  EXPECT_FALSE(root.try_recv());
  EXPECT_FALSE(other_user.try_recv());

  // A client that stops reading overflows and is dropped; a closed one too.
  for (std::size_t i = 0; i <= FanoutLocalHub::kQueueCapacity; ++i) hub.deliver_to_approval_clients(502, withdrawn('c'));
  EXPECT_EQ(hub.approval_clients(502), 0u);
  { auto gone = std::move(frontend); }
  EXPECT_EQ(hub.approval_clients(501), 0u);
}

// Session changes reach the addressed user's clients and the root clients.
// Approval and session changes share one numbering per client, so a client
// never sees a sequence number twice.
TEST(FanoutLocalHub, SessionChangesShareTheClientsSequence) {
  FanoutLocalHub hub(std::string(16, 'b'));
  auto frontend = hub.add_client(501, true, false);
  auto root = hub.add_client(0, false, true);
  auto other_user = hub.add_client(502, false, false);
  auto tiny = hub.add_client(501, false, false, 1);
  EXPECT_EQ(hub.clients(), 4u);

  kova::local::v1::LocalEvent ended;
  ended.mutable_session_removed()->set_session(std::string(32, 's'));
  hub.deliver_to_approval_clients(501, withdrawn('a'));
  hub.deliver(ended, 501);
  hub.deliver(ended, 501);
  std::vector<std::uint64_t> seen;
  while (auto e = frontend.try_recv()) seen.push_back(e->sequence());
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
  for (std::uint64_t seq : {1u, 2u}) {
    auto e = root.try_recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sequence(), seq);
    EXPECT_TRUE(e->has_session_removed());
  }
  EXPECT_FALSE(other_user.try_recv());
  // The one-slot client overflowed on the second change and left.
  EXPECT_EQ(hub.clients(), 3u);
}

}  // namespace
}  // namespace kova_trust
