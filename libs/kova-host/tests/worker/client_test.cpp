// The worker link against a worker stand-in on a real Unix socket: the tag,
// the reply handling and its failures, and each operation's byte traffic.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <vector>

#include "kova/v1/files.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova_host/worker/descriptors.hpp"
#include "kova_host/worker/client.hpp"
#include "kova_host/worker/tunnel_connector.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/files/download.hpp"
#include "kova_session/files/file_worker.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_test/b3sum.hpp"
#include "kova_test/fake_session_link.hpp"
#include "kova_test/fake_worker.hpp"
#include "kova_test/rt.hpp"

namespace kova_host::worker {
namespace {

namespace fs = std::filesystem;

// Runs `a` to its end; results need not be default-constructible.
template <class T>
T take(kova_rt::Runtime& rt, boost::asio::awaitable<T> a) {
  // `run` needs a result type it can default-construct, so the value travels inside an optional.
  // The inner coroutine is passed as a parameter, not captured, because parameters live in the
  // coroutine frame while captures would live only as long as the lambda object.
  auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  return std::move(*kova_rt::testing::run(rt, wrap(std::move(a))));
}
using Fault = kova_test::FakeWorker::Fault;
using Kind = HostError::Kind;

// Consecutive byte values from the seed, wrapping at 256: `key_of(1)` is 1, 2, 3 and so on. Two
// different seeds give keys that differ at every position.
LinkKey key_of(std::uint8_t seed) {
  LinkKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails without a separate check.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own directory, a worker serving that directory as its home, and a client
// holding the same key. The worker's socket lies inside the home, so it shows up in listings.
// Tests steer the worker by pushing a script before the operation it should affect; without one
// the worker acts on the real files in `root`.
class WorkerLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kova-worker-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    root = dir;
    worker = std::make_unique<kova_test::FakeWorker>((root / "worker.sock").string(), key, root.string());
    client = std::make_shared<WorkerClient>(worker->path(), key);
  }
  // The worker goes first, since its socket and the files it serves lie in the directory that is
  // removed next.
  void TearDown() override {
    worker.reset();
    fs::remove_all(root);
  }

  // Everything the source gives until its end.
  boost::asio::awaitable<std::string> drain(PrefixedReader& reader) {
    std::string out;
    std::array<std::uint8_t, 7> buf{};  // small, so prefix and socket reads interleave
    for (;;) {
      auto n = co_await reader.read_some(buf);
      // A read error ends the loop just like the end of the stream, so a broken link shows up as a
      // string that is too short, not as a separate failure.
      if (!n || *n == 0) co_return out;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the client
  // whose sockets may be tied to it.
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime();
  LinkKey key = key_of(1);
  fs::path root;
  std::unique_ptr<kova_test::FakeWorker> worker;
  std::shared_ptr<WorkerClient> client;
};

// The hashed input is put together by hand and given to a separate BLAKE3 implementation, so a
// change to the layout in `worker_open_tag` fails here even if both ends of the link were changed
// alike.
TEST(WorkerOpenTag, MatchesKeyedBlake3OverTheLabelNonceAndRequest) {
  const LinkKey key = key_of(9);
  std::array<std::uint8_t, 32> nonce{};
  nonce.fill(0x5a);
  const wmsg::WorkerRequest request = wmsg::ReadRequest{"a/b.txt", 77};
  std::vector<std::uint8_t> encoded;
  wmsg::encode_worker_request_into(encoded, request);
  // The label goes in without a length. The nonce and the encoded request that follow are each
  // preceded by their length as eight bytes, highest byte first.
  std::vector<std::uint8_t> input(kWorkerOpenLabel.begin(), kWorkerOpenLabel.end());
  for (std::uint64_t v : {std::uint64_t{32}}) {
    // For the nonce length 32 this appends seven zero bytes and then 0x20.
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  input.insert(input.end(), nonce.begin(), nonce.end());
  for (int i = 7; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(encoded.size() >> (8 * i)));
  input.insert(input.end(), encoded.begin(), encoded.end());
  const auto oracle = kova_test::b3sum(input, &key);
  ASSERT_TRUE(oracle);
  const auto tag = worker_open_tag(key, nonce, request);
  EXPECT_EQ(std::vector<std::uint8_t>(tag.begin(), tag.end()), *oracle);
  // One byte of the path changes the tag; so does the variant.
  EXPECT_NE(tag, worker_open_tag(key, nonce, wmsg::ReadRequest{"a/c.txt", 77}));
  // Path and number equal those of the read request, so only the variant's encoding can make this
  // tag differ.
  EXPECT_NE(tag, worker_open_tag(key, nonce, wmsg::WriteRequest{"a/b.txt", 77}));
}

TEST_F(WorkerLink, OpeningFailures) {
  struct Case {
    const char* name;
    kova_test::FakeWorker::Script script;
    HostError expected;
  };
  // The two booleans of a refusal are ranked: with both set the result is PermissionDenied, with
  // only the second it is NotFound, and the text "x" is dropped in both cases. The text reaches
  // the caller only when neither is set. The size 1'048'577 is one byte over the frame limit of 1
  // MiB.
  const std::vector<Case> cases = {
      {"both flags", {Fault::Refuse, 0, {}, true, true, "x"}, HostError(Kind::PermissionDenied)},
      {"not found", {Fault::Refuse, 0, {}, false, true, "x"}, HostError(Kind::NotFound)},
      {"message", {Fault::Refuse, 0, {}, false, false, "disk on fire"}, HostError(Kind::Message, "disk on fire")},
      {"closed", {Fault::CloseBeforeReply}, HostError(Kind::Message, "peer closed")},
      {"too big", {Fault::OversizeReply, 1'048'577}, HostError(Kind::Message, "io: frame size too big")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker->push(c.script);
    kova::v1::FilesRequest request;
    request.set_id(1);
    auto r = take(*rt, client->files(request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << r.error().display();
  }
  // A reply of exactly the limit is read (and then fails as a files answer).
  worker->push({Fault::OversizeReply, 1'048'576});
  auto at_limit = take(*rt, client->files(kova::v1::FilesRequest{}));
  ASSERT_FALSE(at_limit);
  // Only the prefix is compared, because the rest of the text comes from the decoder. Getting this
  // error instead of the size error shows that the frame itself was accepted.
  EXPECT_TRUE(at_limit.error().display().starts_with("failed to decode Protobuf message: ")) << at_limit.error().display();

  // Nobody listening, a path too long for a socket address.
  auto gone = std::make_shared<WorkerClient>((root / "nobody.sock").string(), key);
  // The wording of this error comes from the system, so just its kind is checked below.
  auto refused = take(*rt, gone->open_read("x", 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Message);
  // A Unix socket address has room for about a hundred path bytes (108 on Linux, with the
  // terminator), so 200 cannot fit and the error comes without a connection attempt.
  auto long_path = std::make_shared<WorkerClient>(std::string(200, 'a'), key);
  EXPECT_EQ(take(*rt, long_path->open_read("x", 0)).error().display(), "path must be shorter than SUN_LEN");

  // A request too big for one frame fails before anything is written.
  kova::v1::FilesRequest huge;
  // The path alone exceeds the limit of 1'048'576 bytes, whatever the encoding adds to it.
  huge.mutable_list()->set_path(std::string(1'100'000, 'p'));
  const auto before = worker->requests().size();
  EXPECT_EQ(take(*rt, client->files(huge)).error().display(), "io: frame size too big");
  // The worker records requests on its own time. Without this pause the count could be compared
  // before a request sent by mistake had arrived, and the check would pass for the wrong reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(worker->requests().size(), before);
}

// With no more free descriptors than the daemon keeps for itself, a viewer's
// operation is refused before it connects; one more and it goes through.
TEST_F(WorkerLink, OperationsLeaveTheDescriptorReserveAlone) {
  std::ofstream(root / "a.txt") << "a";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::size_t free_now = descriptors::free_descriptors();
  // Guarantees that both cases below lower the limit: the larger one allows `open_now` + reserve +
  // 8, which is then still under the present limit.
  ASSERT_GT(free_now, descriptors::kDescriptorReserve + 8);
  // The limit minus what is free gives what is in use, so a limit of `open_now` + n leaves n free.
  // With a limit of 1024 and 1000 free, 24 are in use, and a limit of 64 would leave 40.
  const rlim_t open_now = saved.rlim_cur - free_now;
  struct Case {
    rlim_t spare;
    bool refused;
  };
  // The first case sits exactly on the reserve and must be refused. The second has 8 to spare and
  // not just one, because the worker runs in this process and its accepted socket and opened file
  // come out of the same limit.
  for (const Case c : {Case{descriptors::kDescriptorReserve, true}, Case{descriptors::kDescriptorReserve + 8, false}}) {
    SCOPED_TRACE(c.spare);
    const auto before = worker->requests().size();
    rlimit tight = saved;
    tight.rlim_cur = open_now + c.spare;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto r = take(*rt, client->open_read("a.txt", 0));
    // The limit belongs to the whole process, so it is restored before any check on `r` can leave
    // the test; otherwise later tests would run with the lowered one.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), descriptors::kDescriptorsLow);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(worker->requests().size(), before);
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
  }
  // Operations still opening count with their claims: a burst cannot pass
  // the reserve together. The worker serves in this process: until it has
  // closed the socket and the file of the read above, the count of free
  // descriptors is short by two that free themselves later, and would make
  // room for the terminal's two after the burst took all there was. So the
  // worker is waited for first; then the burst claims what is spare, and one
  // more at a time until none is left.
  ASSERT_TRUE(worker->wait_idle(std::chrono::seconds(10)));
  // One less than the count leaves past the reserve, which keeps the large claim clear of the
  // edge. The loop after it then finds the exact edge one claim at a time. The subtraction is
  // unsigned and relies on the free count being well above the reserve, as asserted at the start.
  const std::size_t spare = descriptors::free_descriptors() - descriptors::kDescriptorReserve - 1;
  std::vector<descriptors::DescriptorClaim> burst;
  if (auto most = descriptors::claim_descriptors(spare)) burst.push_back(std::move(*most));
  ASSERT_FALSE(burst.empty());
  while (auto one = descriptors::claim_descriptors(1)) burst.push_back(std::move(*one));
  // The burst holds only claims and has opened nothing, so this refusal shows that claims count
  // against the budget as open descriptors do.
  auto refused = take(*rt, client->open_terminal(1, kova::v1::TerminalOpen{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), descriptors::kDescriptorsLow);
  // Destroying the claims returns them to the budget, which the next line confirms by taking two
  // again.
  burst.clear();
  EXPECT_TRUE(descriptors::claim_descriptors(2));
}

// A tunnel's connection claims its descriptor from the same budget and
// leaves the tunnels' headroom free beside the reserve: with no more free
// than that it is refused as a tunnel, before anything is opened; one more
// and it is connected.
TEST(TunnelDescriptors, TunnelsLeaveTheReserveAndTheirHeadroomAlone) {
  // Stands in for the real connector and opens nothing. Its own error text tells the two outcomes
  // apart: "connection refused" means the request got past the descriptor check and reached this
  // object.
  struct Counting final : kova_session::TunnelConnector {
    int asked = 0;
    boost::asio::awaitable<std::expected<kova_session::TunnelConnection, HostError>> connect(
        const kova::v1::TunnelConnect&) override {
      ++asked;
      co_return std::unexpected(HostError(Kind::Message, "connection refused"));
    }
  };
  auto rt = kova_rt::testing::make_runtime(1);
  auto inner = std::make_shared<Counting>();
  // With one viewer there are no others to leave room for, so only the reserve and the headroom
  // decide the outcome here.
  auto bounded = descriptor_bound_tunnels(inner, [] { return 1u; });
  kova::v1::TunnelConnect to;
  to.set_host("127.0.0.1");
  to.set_port(22);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::size_t free_now = descriptors::free_descriptors();
  const rlim_t open_now = saved.rlim_cur - free_now;
  constexpr std::size_t kKept = descriptors::kDescriptorReserve + descriptors::kTunnelHeadroom;
  struct Case {
    rlim_t spare;
    const char* error;
    int asked;
  };
  for (const Case c : {Case{kKept, "tunnel.unavailable", 0}, Case{kKept + 8, "connection refused", 1}}) {
    SCOPED_TRACE(c.spare);
    // Both cases go through the same connector, so the counter starts again for each.
    inner->asked = 0;
    rlimit tight = saved;
    tight.rlim_cur = open_now + c.spare;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto r = take(*rt, bounded->connect(to));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(inner->asked, c.asked);
  }
  // A worker's operation may still use the headroom the tunnels leave.
  rlimit tight = saved;
  tight.rlim_cur = open_now + kKept;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Kept as a plain bool so that the claim is released at once and the limit is restored before
  // the result is checked. The number left free here is the one at which a tunnel was refused
  // above.
  const bool claimed = descriptors::claim_descriptors(2).has_value();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(claimed);
}

// Each session's tunnels leave free, past the reserve and the headroom, what
// they hold once for every other viewer the host admits: one session stops
// at its share while another still connects, and a tunnel that ends gives
// its place back.
TEST(TunnelDescriptors, EachSessionStopsAtItsShareOfTheSpareDescriptors) {
  // Succeeds every time, so a refusal in this test can come only from the bounding connector
  // around it.
  struct Connecting final : kova_session::TunnelConnector {
    boost::asio::awaitable<std::expected<kova_session::TunnelConnection, HostError>> connect(
        const kova::v1::TunnelConnect&) override {
      co_return kova_session::TunnelConnection{};  // holds no descriptor of its own
    }
  };
  auto rt = kova_rt::testing::make_runtime(1);
  // Four viewers means three others, which is where the factor 3 in the calculation below comes
  // from.
  auto shared = descriptor_bound_tunnels(std::make_shared<Connecting>(), [] { return 4u; });
  // Each call gives one session its own connector, with its own share, over the budget both draw
  // on.
  auto first = shared->for_session();
  auto second = shared->for_session();
  ASSERT_TRUE(first && second);
  kova::v1::TunnelConnect to;
  to.set_host("127.0.0.1");
  to.set_port(22);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t open_now = saved.rlim_cur - descriptors::free_descriptors();
  constexpr std::size_t kKept = descriptors::kDescriptorReserve + descriptors::kTunnelHeadroom;
  rlimit tight = saved;
  tight.rlim_cur = open_now + kKept + 30;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<kova_session::TunnelConnection> held;
  std::optional<HostError> stopped;
  // The cap of 100 lies far above the 30 spare descriptors and ends the loop should no refusal
  // ever come; the later assertion on `stopped` then fails.
  while (!stopped && held.size() < 100) {
    auto r = take(*rt, first->connect(to));
    if (r) {
      // The connection has to be kept, since destroying it would give its place back and the
      // session would not reach its share.
      held.push_back(std::move(*r));
    } else {
      stopped = r.error();
    }
  }
  const std::size_t first_share = held.size();
  // Stays in its variable to the end of the test, so the second session still holds its place when
  // the first one asks again.
  auto beside = take(*rt, second->connect(to));
  // Ending a single tunnel must be enough for the same session to connect once more on the next
  // line.
  held.pop_back();
  auto again = take(*rt, first->connect(to));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // 30 spare: the n-th tunnel needs 3 (n - 1) of them left besides its own,
  // so about 10 (alone it would take all 30).
  EXPECT_GE(first_share, 8u);
  // The bounds cover both ways of counting. If the held tunnels leave all 30 free, 1 + 3 (n - 1)
  // <= 30 gives n = 10. If each of them also comes off the 30, 1 + 4 (n - 1) <= 30 gives n = 8.
  EXPECT_LE(first_share, 10u);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->display(), "tunnel.unavailable");
  EXPECT_TRUE(beside);
  EXPECT_TRUE(again);
}

// The worker gives no reason for dropping the link: the client sees the same "peer closed" as for
// a worker that closes before replying. Only the worker's own counter shows that the tag was the
// cause.
TEST_F(WorkerLink, AWorkerWithAnotherKeyClosesTheLink) {
  auto stranger = std::make_shared<WorkerClient>(worker->path(), key_of(2));
  auto r = take(*rt, stranger->open_read("x", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "peer closed");
  EXPECT_EQ(worker->bad_tags(), 1);
}

TEST_F(WorkerLink, FilesAnswersAndUnexpectedReady) {
  auto ask = [&](kova::v1::FilesRequest request) {
    auto r = take(*rt, client->files(std::move(request)));
    EXPECT_TRUE(r) << r.error().display();
    // A failed request turns into an empty response after the expectation is recorded, so the
    // checks that follow fail cleanly instead of reading a missing value.
    return r ? *r : kova::v1::FilesResponse{};
  };
  fs::create_directories(root / "docs");
  std::ofstream(root / "b.txt") << "four";
  std::ofstream(root / ".hidden") << "";

  // The home's listing, in name order, without dot files.
  kova::v1::FilesRequest list;
  list.set_id(42);
  // Calling the accessor is what selects the list variant. No path is set, which asks for the home
  // itself.
  list.mutable_list();
  auto listed = ask(list);
  EXPECT_EQ(listed.id(), 42u);
  ASSERT_TRUE(listed.has_listing());
  std::vector<std::string> names;
  for (const auto& e : listed.listing().entries()) names.push_back(e.name());
  // `.hidden` is left out, while `worker.sock` appears because the fixture puts the socket in the
  // home.
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "docs", "worker.sock"}));
  EXPECT_EQ(listed.listing().entries()[0].size(), 4u);
  EXPECT_TRUE(listed.listing().entries()[1].dir());

  // mkdir, a rename that would replace (refused, nothing lost), a rename, a remove.
  struct Op {
    const char* name;
    std::function<void(kova::v1::FileOp&)> fill;
    std::optional<kova::v1::FileErrorCode> error;
  };
  // The steps build on each other and must keep this order. The second and third need the
  // `docs/new` made by the first, and the fourth needs `b.txt` to have survived the refused
  // rename. An empty `error` means that the answer must be ok.
  const std::vector<Op> ops = {
      {"mkdir", [](auto& op) { op.set_mkdir("docs/new"); }, std::nullopt},
      {"mkdir again", [](auto& op) { op.set_mkdir("docs/new"); }, kova::v1::FileErrorCode::FILE_ERROR_EXISTS},
      {"rename onto", [](auto& op) { op.mutable_rename()->set_from("b.txt"); op.mutable_rename()->set_to("docs/new"); },
       kova::v1::FileErrorCode::FILE_ERROR_EXISTS},
      {"rename", [](auto& op) { op.mutable_rename()->set_from("b.txt"); op.mutable_rename()->set_to("docs/c.txt"); },
       std::nullopt},
      {"remove dir", [](auto& op) { op.set_remove("docs/new"); }, std::nullopt},
      {"remove missing", [](auto& op) { op.set_remove("nothing"); }, kova::v1::FileErrorCode::FILE_ERROR_NOT_FOUND},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    kova::v1::FilesRequest request;
    op.fill(*request.mutable_file_op());
    auto r = ask(request);
    if (op.error) {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error().code(), *op.error);
    } else {
      EXPECT_TRUE(r.has_ok() && r.ok());
    }
  }
  // The four bytes are those of "four", written to `b.txt` before the renames, so the file arrived
  // whole under its new name.
  EXPECT_EQ(fs::file_size(root / "docs" / "c.txt"), 4u);
  EXPECT_FALSE(fs::exists(root / "docs" / "new"));

  // A read request answered with Ready is fine; a files request is not.
  std::ofstream(root / "f") << "data";
  auto reader = take(*rt, client->open_read("f", 0));
  ASSERT_TRUE(reader);
}

TEST_F(WorkerLink, ReadsKeepTheBytesThatCameWithTheReply) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(root / "file.txt", std::ios::binary) << content;
  // These four bytes are sent together with the reply, so the client may receive them while it is
  // still reading the reply frame. It has to hand them out ahead of anything it reads from the
  // socket later.
  worker->push({Fault::ReplyWithData, 0, {'H', 'E', 'A', 'D'}});
  auto reader = take(*rt, client->open_read("file.txt", 10));
  ASSERT_TRUE(reader);
  // 4 bytes and then the 4990 from offset 10 on, beginning with 'k'. Since the content cycles
  // through the alphabet, a lost or repeated byte shifts everything behind it and the comparison
  // fails.
  EXPECT_EQ(take(*rt, drain(*reader)), "HEAD" + content.substr(10));
  auto missing = take(*rt, client->open_read("none", 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
}

TEST_F(WorkerLink, WritesAreConfirmedByTheWorkersClose) {
  std::ofstream(root / "out.bin") << "0123456789";
  auto sink = take(*rt, client->open_write("out.bin", 4));
  ASSERT_TRUE(sink);
  const std::string data = "abc";
  ASSERT_TRUE(take(*rt, sink->write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))));
  // `finish` waits for the worker to close its side, which makes it sound to read the file on the
  // next line.
  EXPECT_TRUE(take(*rt, sink->finish()));
  // Three bytes at offset 4 replace "456". The "789" behind them shows that opening for writing
  // did not truncate the file.
  EXPECT_EQ(read_file(root / "out.bin"), "0123abc789");

  worker->push({Fault::WriteFails});
  auto failing = take(*rt, client->open_write("out.bin", 0));
  ASSERT_TRUE(failing);
  // The write itself still succeeds, because it only hands the bytes to the socket. The worker's
  // failure becomes visible in `finish`, so a caller that skips it would miss the loss.
  ASSERT_TRUE(take(*rt, failing->write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))));
  EXPECT_FALSE(take(*rt, failing->finish()));
}

TEST_F(WorkerLink, TunnelsCarryBothDirections) {
  // 65'536 is the first value that does not fit a 16-bit port. It is turned down in the client,
  // and the next line checks that the worker saw no request.
  EXPECT_EQ(take(*rt, client->open_tunnel("127.0.0.1", 65'536)).error().display(), "bad port");
  EXPECT_TRUE(worker->requests().empty());

  // A loopback echo server.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one; `getsockname` writes it back into `a` for
  // the tunnel request.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // Serves a single connection. `recv` returns 0 once the tunnel's sending side has ended, and
  // closing the socket then ends the opposite direction.
  std::thread echo([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    char buf[256];
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      (void)::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ::close(c);
  });
  worker->push({Fault::ReplyWithData, 0, {'>'}});
  auto tunnel = take(*rt, client->open_tunnel("127.0.0.1", ntohs(a.sin_port)));
  ASSERT_TRUE(tunnel);
  const std::string ping = "ping";
  ASSERT_TRUE(take(*rt, tunnel->second.write_all(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), 4))));
  // Ends only the sending direction. The end travels through the worker to the echo server, which
  // closes in turn, and that is what lets `drain` finish; without it both sides would wait for
  // each other.
  tunnel->second.shutdown();
  EXPECT_EQ(take(*rt, drain(tunnel->first)), ">ping");
  echo.join();
  ::close(listener);
  // Just the valid request is recorded, which confirms again that the bad port did not reach the
  // worker.
  ASSERT_EQ(worker->requests().size(), 1u);
  EXPECT_EQ(std::get<wmsg::TunnelRequest>(worker->requests()[0]).port, ntohs(a.sin_port));
}

TEST_F(WorkerLink, TerminalEchoesResizesAndEndsWithOneExit) {
  kova::v1::TerminalOpen open;
  open.set_shell("/bin/sh");
  auto handle = take(*rt, client->open_terminal(7, open));
  ASSERT_TRUE(handle) << handle.error().display();
  auto talk = [](TerminalHandle& h) -> boost::asio::awaitable<std::string> {
    // Sizes over 1000 are cut to 1000 on the way out: 2000 by 80 arrives as 1000 by 80, and 1000
    // by 1001 as 1000 by 1000.
    h.control.try_send(TerminalResize{2000, 80}).value();
    h.control.try_send(TerminalResize{1000, 1001}).value();
    const std::string text = "echo hi\n";
    (void)co_await h.input.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::array<std::uint8_t, 64> buf{};
    const auto n = co_await h.output.read_some(buf);
    co_return std::string(reinterpret_cast<const char*>(buf.data()), n);
  };
  // Reads the output to its end and then the exit channel until it closes. Collecting every exit,
  // and not just the first, is what lets the test prove that there is exactly one.
  auto end = [](TerminalHandle& h) -> boost::asio::awaitable<std::pair<std::string, std::vector<TerminalExit>>> {
    { auto closed = std::move(h.input); }  // dropping the input ends the terminal
    std::string out;
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      const auto n = co_await h.output.read_some(buf);
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    std::vector<TerminalExit> exits;
    for (;;) {
      auto e = co_await h.exit.recv();
      if (!e) break;
      exits.push_back(*e);
    }
    co_return std::pair{out, exits};
  };
  EXPECT_EQ(take(*rt, talk(*handle)), "echo hi\n");
  // Control items and input race in the writer: let both resizes arrive first.
  for (int i = 0; i < 2000 && worker->terminal_frames().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The worker should now hold three frames, the two resizes and the input, so the close caused by
  // dropping the input comes behind them.
  auto [out, exits] = take(*rt, end(*handle));
  EXPECT_EQ(out, "");  // the frame behind Exit is never read
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].terminal, 7u);
  EXPECT_EQ(exits[0].status, 0);
  std::vector<wmsg::TerminalFrame> expected = {wmsg::TerminalResize{1000, 80}, wmsg::TerminalResize{1000, 1000},
                                               wmsg::TerminalData{{'e', 'c', 'h', 'o', ' ', 'h', 'i', '\n'}},
                                               wmsg::TerminalClose{}};
  auto frames = worker->terminal_frames();
  // Order is fixed within each kind but not between them, so the frames are split and each group
  // is compared on its own: resizes in sending order, and data before close.
  std::vector<wmsg::TerminalFrame> resizes, rest;
  for (auto& f : frames) (std::holds_alternative<wmsg::TerminalResize>(f) ? resizes : rest).push_back(f);
  EXPECT_EQ(resizes, (std::vector<wmsg::TerminalFrame>{expected[0], expected[1]}));
  EXPECT_EQ(rest, (std::vector<wmsg::TerminalFrame>{expected[2], expected[3]}));
}

TEST_F(WorkerLink, TerminalClosedWithoutExitEndsOutputAndExitChannel) {
  // The worker now closes the link without an Exit frame. The output must still end with a read of
  // 0 and the exit channel must close empty, or a caller waiting for either would hang.
  worker->terminal_closes_without_exit = true;
  auto handle = take(*rt, client->open_terminal(3, kova::v1::TerminalOpen{}));
  ASSERT_TRUE(handle);
  auto body = [](TerminalHandle& h) -> boost::asio::awaitable<std::pair<std::size_t, bool>> {
    h.control.try_send(TerminalCloseInput{}).value();
    std::array<std::uint8_t, 16> buf{};
    const auto n = co_await h.output.read_some(buf);
    auto e = co_await h.exit.recv();
    co_return std::pair{n, e.has_value()};
  };
  auto [n, got_exit] = take(*rt, body(*handle));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(got_exit);
}

TEST_F(WorkerLink, TheSessionsWorkerLinkRunsWorkerTerminals) {
  auto link = session_worker_link(client);
  auto opened = take(*rt, link->open_terminal(4, kova::v1::TerminalOpen{}));
  ASSERT_TRUE(opened) << opened.error().display();
  auto body = [](kova_session::OpenedTerminal& t) -> boost::asio::awaitable<std::pair<std::string, bool>> {
    (void)t.input.try_send(std::vector<std::uint8_t>{'l', 's', '\n'});
    // The echo is awaited before the close is sent, so the close cannot overtake the input and cut
    // it off.
    auto echoed = co_await t.output.recv();
    kova::v1::TerminalCommand close;
    close.set_close(true);
    (void)t.commands.try_send(std::move(close));
    auto notice = co_await t.notices.recv();
    const bool exited = notice && std::holds_alternative<kova_session::TerminalExited>(*notice);
    // A missing echo becomes an empty string, which fails the comparison below without reading an
    // empty optional.
    co_return std::pair{echoed ? std::string(echoed->begin(), echoed->end()) : std::string(), exited};
  };
  auto [out, exited] = take(*rt, body(*opened));
  EXPECT_EQ(out, "ls\n");
  EXPECT_TRUE(exited);
}

// A session's download served through the worker link: the worker plans the
// folder, every run is read from it twice, and each FILE_DATA stream carries
// exactly the file's bytes.
TEST_F(WorkerLink, TheSessionsFileWorkerServesADownload) {
  fs::create_directories(root / "out" / "inner");
  std::ofstream(root / "out" / "empty");
  // One byte over 1 MiB: with chunks of 65'536 bytes that makes 16 full chunks and a last one of a
  // single byte, hence the 17 hashes expected below.
  std::string odd(1'048'577, '\0');
  // `i * 7` alone repeats every 256 bytes and would make all full chunks equal. Adding `i / 4096`
  // raises the start value by 16 from one chunk to the next, so swapped chunks would be noticed.
  for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(root / "out" / "inner" / "odd.bin", std::ios::binary) << odd;
  auto files = session_file_worker([c = client] { return c; });
  auto link = std::make_shared<kova_test::FakeSessionLink>();
  kova_session::transfer::WorkContext ctx;
  kova_session::Permissions p;
  p.files = true;
  ctx.permissions = std::make_shared<kova_session::PermissionCell>(p);
  ctx.worker = files;
  ctx.link = link;
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<kova::v1::FilesResponse>();
  kova::v1::DownloadRequest request;
  request.set_transfer(3);
  request.add_paths((root / "out").string());
  request.set_chunk_size(65'536);
  kova_rt::testing::run(*rt, kova_session::download::run_download(ctx, request, {}, files, tx, 8));
  // The download has run to its end, so its responses are already queued and can be taken without
  // waiting.
  std::vector<kova::v1::FilesResponse> responses;
  while (auto r = rx.try_recv()) responses.push_back(std::move(*r));
  ASSERT_FALSE(responses.empty());
  ASSERT_TRUE(responses.back().has_done()) << (responses.back().has_error() ? responses.back().error().detail() : "");
  EXPECT_EQ(responses.back().done().saved_paths(),
            (std::vector<std::string>{"out", "out/empty", "out/inner", "out/inner/odd.bin"}));
  // The empty file is listed among the saved paths but gets no stream; the single one belongs to
  // `odd.bin`.
  ASSERT_EQ(link->host_streams.size(), 1u);
  const auto& stream = *link->host_streams[0];
  EXPECT_TRUE(stream.finished);
  // The stream begins with one framed StreamOpen, and raw file bytes follow without frames. After
  // that frame is taken, `buffered()` is the number of bytes left over, so the body is that many
  // bytes from the end of `written`.
  kova_session::StreamFrameReader reader(kova_session::kMaxStreamOpen);
  reader.append(stream.written);
  auto frame = reader.next_frame();
  ASSERT_TRUE(frame && *frame);
  auto open = kova::v1::StreamOpen::decode(kova_wire::as_chars(**frame), kova_wire::Profile::Strict);
  ASSERT_TRUE(open && open->has_file_data());
  EXPECT_EQ(open->file_data().chunk_hashes().size(), 17u);
  const std::string body(stream.written.end() - static_cast<std::ptrdiff_t>(reader.buffered()), stream.written.end());
  EXPECT_EQ(body, odd);
}

// Writes through the session's handle land at their offset without
// truncating; a failed write shows at the shutdown; with no worker every
// operation says so.
TEST_F(WorkerLink, TheSessionsFileWorkerWritesAndReportsFailures) {
  std::ofstream(root / "w.bin") << "0123456789";
  auto files = session_file_worker([c = client] { return c; });
  // Runs open, write and shutdown in turn and returns the first error, so a caller sees one result
  // whichever step failed.
  auto write = [&](std::uint64_t offset, std::string text) -> std::expected<void, std::string> {
    auto sink = take(*rt, files->open_write("w.bin", offset));
    if (!sink) return std::unexpected(sink.error().display());
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto n = take(*rt, (*sink)->write(bytes));
    if (!n) return std::unexpected(n.error().display());
    auto done = take(*rt, (*sink)->shutdown());
    if (!done) return std::unexpected(done.error().display());
    return {};
  };
  EXPECT_TRUE(write(2, "ab"));
  EXPECT_EQ(read_file(root / "w.bin"), "01ab456789");
  worker->push(kova_test::FakeWorker::Script{.fault = Fault::WriteFails});
  EXPECT_FALSE(write(0, "zz"));
  // Reading from offset 8 of ten bytes gives "89". The failed write was aimed at the first two
  // bytes, so this result does not depend on whether any of it landed. The path is absolute here
  // and relative elsewhere; both name the same file.
  auto source = take(*rt, files->open_read((root / "w.bin").string(), 8));
  ASSERT_TRUE(source);
  std::array<std::uint8_t, 8> buf{};
  auto n = take(*rt, (*source)->read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "89");

  // The function may return null. Each operation must then give `kNoFileWorker` as an ordinary
  // error instead of using the missing client.
  auto none = session_file_worker([] { return std::shared_ptr<WorkerClient>(); });
  EXPECT_EQ(take(*rt, none->request(kova::v1::FilesRequest{})).error().display(), kNoFileWorker);
  EXPECT_EQ(take(*rt, none->open_read("w.bin", 0)).error().display(), kNoFileWorker);
  EXPECT_EQ(take(*rt, none->open_write("w.bin", 0)).error().display(), kNoFileWorker);
}

}  // namespace
}  // namespace kova_host::worker
