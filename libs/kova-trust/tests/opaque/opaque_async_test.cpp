// Registration on the runtime's blocking pool: it never runs on the thread
// of the coroutine that awaits it, and its record logs in.
#include "kova_trust/opaque/opaque_async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"

namespace kova_trust {
namespace {

// Registers through the asynchronous wrapper, noting which thread runs the key stretching, then
// logs in with the resulting record to show that it is usable.
TEST(OpaqueAsync, RegistrationRunsOnTheBlockingPool) {
  auto runtime = kova_rt::Runtime::create();
  ASSERT_TRUE(runtime);
  const std::vector<std::uint8_t> password{'s', 'e', 'c', 'r', 'e', 't'};
  const auto ids = crypto::account_context(std::vector<std::uint8_t>(91, 1));

  std::thread::id stretch_thread;
  // Key stretching is the step that can be observed from outside, so its callback records the
  // thread. It then delegates to the identity stretch to keep the test fast.
  KeyStretch recording = [&](std::span<const std::uint8_t, 64> in, std::span<std::uint8_t, 64> out) {
    stretch_thread = std::this_thread::get_id();
    return identity_stretch(in, out);
  };
  std::thread::id caller_thread;
  // The lambda is called at once, and its closure lives until the end of this full expression. The
  // coroutine uses the captured references, so block_on has to finish it before returning.
  auto record = (*runtime)->block_on([&]() -> boost::asio::awaitable<std::expected<OpaqueRecord, OpaqueError>> {
    caller_thread = std::this_thread::get_id();
    co_return co_await opaque_server_core_async(**runtime, crypto::SecretBytes(password), ids,
                                                system_random_source(), recording);
  }());
  ASSERT_TRUE(record) << to_string(record.error());
  // A default-constructed id means the callback never ran; without this check the comparison below
  // would pass for a stretch that was skipped.
  EXPECT_NE(stretch_thread, std::thread::id{});
  EXPECT_NE(stretch_thread, caller_thread);

  auto client = opaque::client_start(password, system_random_source());
  ASSERT_TRUE(client);
  const std::vector<std::uint8_t> context(45, 3);
  auto start = opaque_server_login(*record, client->ke1, ids, context);
  ASSERT_TRUE(start);
  // The client must use the same stretch as the registration, or the envelope would not open.
  auto finished = opaque::client_finish(*client, password, start->ke2, opaque::Identities::of(ids), context,
                                        identity_stretch);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(opaque_server_finish(start->state, finished->ke3));
}

}  // namespace
}  // namespace kova_trust
