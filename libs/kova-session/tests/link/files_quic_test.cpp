// An upload through a real session over QUIC on loopback, into the fake
// file worker's folder: folders, an empty file, 1,048,577 bytes and 40 MiB
// in 64 KiB chunks, the big file on two FILE_DATA streams at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kova/v1/files.kova.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/files/transfer.hpp"
#include "kova_session/link/quic_viewer_link.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/streams/session_tasks.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_test/b3sum.hpp"
#include "kova_test/fake_file_worker.hpp"
#include "quic_pair.hpp"

namespace kova_session {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kChunk = 65'536;

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

boost::asio::awaitable<bool> send_all(kova_net::LinkSend& s, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await s.write(bytes);
    if (!n || *n == 0) co_return false;
    bytes = bytes.subspan(*n);
  }
  co_return true;
}

boost::asio::awaitable<bool> send_frame(kova_net::LinkSend& s, const kova_wire::Message& m) {
  auto frame = encode_frame(m, 1 << 20);
  co_return frame && co_await send_all(s, frame_bytes(*frame));
}

// One FILE_DATA stream with chunks [first, first + count) of `data`.
boost::asio::awaitable<bool> send_file_data(std::shared_ptr<kova_net::Link> link, std::uint32_t file, const Bytes& data,
                                            std::uint64_t first, std::uint64_t count) {
  const std::uint64_t begin = std::min<std::uint64_t>(first * kChunk, data.size());
  const std::uint64_t end = std::min<std::uint64_t>((first + count) * kChunk, data.size());
  kova::v1::StreamOpen open;
  open.set_kind(kova::v1::StreamKind::STREAM_KIND_FILE_DATA);
  auto* h = open.mutable_file_data();
  h->set_transfer(9);
  h->set_file(file);
  h->set_offset(begin);
  h->set_length(end - begin);
  for (std::uint64_t at = begin; at < end; at += kChunk) {
    const auto hash = transfer::chunk_hash(std::span(data).subspan(at, std::min(kChunk, end - at)));
    h->add_chunk_hashes(std::string(hash.begin(), hash.end()));
  }
  auto stream = co_await link->open_uni(0);
  if (!stream) co_return false;
  if (!co_await send_frame(**stream, open)) co_return false;
  if (!co_await send_all(**stream, std::span(data).subspan(begin, end - begin))) co_return false;
  co_return (*stream)->finish().has_value();
}

struct UploadRun {
  std::vector<kova::v1::FilesResponse> responses;
  std::string failure;
};

boost::asio::awaitable<UploadRun> upload(std::shared_ptr<kova_net::Link> link, std::string root, const Bytes& odd,
                                         const Bytes& big) {
  UploadRun out;
  auto files = co_await link->open_bi(0);
  if (!files) co_return UploadRun{{}, "no files stream"};
  kova::v1::StreamOpen open;
  open.set_kind(kova::v1::StreamKind::STREAM_KIND_FILES);
  kova::v1::FilesRequest request;
  request.set_id(1);
  auto* plan = request.mutable_upload();
  plan->set_transfer(9);
  plan->set_root(std::move(root));
  plan->set_chunk_size(kChunk);
  auto add = [&](std::uint32_t index, std::string path, std::uint64_t size, bool dir) {
    kova::v1::PlannedFile f;
    f.set_index(index);
    f.set_path(std::move(path));
    f.set_size(size);
    f.set_dir(dir);
    plan->add_files(std::move(f));
  };
  add(0, "folder", 0, true);
  add(1, "folder/inner", 0, true);
  add(2, "folder/empty", 0, false);
  add(3, "folder/odd.bin", odd.size(), false);
  add(4, "big.bin", big.size(), false);
  if (!co_await send_frame(*files->first, open) || !co_await send_frame(*files->first, request)) {
    co_return UploadRun{{}, "request not sent"};
  }
  StreamFrameReader reader(1 << 20);
  std::vector<std::uint8_t> buf(16'384);
  bool data_sent = false;
  for (;;) {
    auto frame = reader.next_frame();
    if (!frame) co_return UploadRun{out.responses, "bad frame"};
    if (*frame) {
      auto r = kova::v1::FilesResponse::decode(kova_wire::as_chars(**frame), kova_wire::Profile::Strict);
      if (!r) co_return UploadRun{out.responses, "undecodable response"};
      out.responses.push_back(*r);
      if (r->has_done() || r->has_error()) co_return out;
      if (r->has_ok() && !data_sent) {
        data_sent = true;
        const std::uint64_t half = big.size() / kChunk / 2;
        auto ex = co_await boost::asio::this_coro::executor;
        auto a = kova_rt::spawn(ex, send_file_data(link, 4, big, 0, half), "data-a");
        auto b = kova_rt::spawn(ex, send_file_data(link, 4, big, half, big.size() / kChunk - half), "data-b");
        const bool odd_sent = co_await send_file_data(link, 3, odd, 0, (odd.size() + kChunk - 1) / kChunk);
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        if (!odd_sent || !ra || !*ra || !rb || !*rb) co_return UploadRun{out.responses, "file data not sent"};
      }
      continue;
    }
    auto n = co_await files->second->read(buf);
    if (!n || *n == 0) co_return UploadRun{out.responses, "files stream ended"};
    reader.append(std::span(buf).first(*n));
  }
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(FilesOverQuic, UploadLandsWhole) {
  char name[] = "/tmp/kova-files-quic-XXXXXX";
  const std::string dir = ::mkdtemp(name);
  const Bytes odd = pattern(1'048'577, 1);
  const Bytes big = pattern(40u << 20, 2);
  test::QuicPair pair;
  auto ends = pair.connect(kova_net::RouteKind::DirectLan);
  ASSERT_TRUE(ends.host) << "no connection";
  auto [tx, rx] = make_outbound_queue();
  auto session = std::make_shared<Session>(std::move(tx), pair.rt->executor(), pair.rt->clock());
  session->ports.link = viewer_link_over(ends.host);
  session->media.permissions.files = true;
  session->media.features[kFeatureFiles] = 1;
  SessionTasksImpl::Parts parts;
  parts.link = session->ports.link;
  parts.tunnel_connector = nullptr;
  parts.permissions = session->permission_cell();
  parts.features = session->media.features;
  parts.file_worker = std::make_shared<kova_test::FakeFileWorker>(dir);
  session->ports.tasks = std::make_shared<SessionTasksImpl>(std::move(parts));
  auto loop = spawn_session_main_loop(*session);

  const UploadRun run = pair.rt->block_on(upload(ends.viewer, dir, odd, big));
  pair.rt->block_on([](kova_rt::JoinHandle<void> loop, std::shared_ptr<Session> s) -> boost::asio::awaitable<void> {
    loop.abort();
    (void)co_await loop.join();
    co_await s->feature_tasks.shutdown();
  }(std::move(loop), session));

  ASSERT_TRUE(run.failure.empty()) << run.failure;
  ASSERT_TRUE(run.responses.back().has_done());
  EXPECT_EQ(run.responses.back().done().saved_paths(),
            (std::vector<std::string>{dir + "/folder", dir + "/folder/inner", dir + "/folder/empty",
                                      dir + "/folder/odd.bin", dir + "/big.bin"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/folder/inner"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/folder/empty"), 0u);
  EXPECT_EQ(kova_test::b3sum(read_file(dir + "/folder/odd.bin")), kova_test::b3sum(odd));
  EXPECT_EQ(kova_test::b3sum(read_file(dir + "/big.bin")), kova_test::b3sum(big));
  const std::uint8_t none = 0;
  ends.host->close(0, std::span(&none, 0));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova_session
