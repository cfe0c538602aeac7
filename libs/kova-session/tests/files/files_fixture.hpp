// What the files tests share: a temporary folder served by the fake file
// worker, a work context with files and clipboard allowed, the response
// queue, and stream halves the test keeps a handle on.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kova_rt/test_runtime.hpp"
#include "kova_session/files/files_task.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_test/fake_file_worker.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_test/fake_session_link.hpp"
#include "kova_test/fake_streams.hpp"

namespace kova_session::files_test {

using Bytes = std::vector<std::uint8_t>;
using kova::v1::FileErrorCode;
using kova::v1::FilesResponse;

// Lets tests run the session's file code over a real temporary folder, with fakes for the worker
// and the stream halves. Byte patterns go to disk or into plans and frames built here; the fixture
// hands a plan to the upload code, feeds frames through scripted receive halves, and collects the
// responses from its queue. One work context carries the permissions, worker, registry and viewer
// key through all of these calls. A new session swaps the registry and the queue but keeps the
// folder, so what is on disk carries over.
struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/kova-files-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Fills the buffer from a xorshift generator, so the same seed gives the same bytes on each run
// and a shorter pattern is a prefix of a longer one.
inline Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  // The + 1 keeps seed 0 from starting at zero, a state the shifts below would never leave.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so a read
// that follows sees all the bytes.
inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as empty, the same as an empty one; exists() tells them apart.
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Gives the raw digest bytes, not hex, in the string form the chunk_hashes fields take.
inline std::string hash_of(std::span<const std::uint8_t> bytes) {
  const auto h = transfer::chunk_hash(bytes);
  return std::string(h.begin(), h.end());
}

// A receive half the test keeps a handle on after handing it over.
class SharedRecv final : public ControlRecv {
 public:
  explicit SharedRecv(std::shared_ptr<kova_test::ScriptedRecv> s) : s_(std::move(s)) {}
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) override {
    return s_->read(into);
  }
  void stop(std::uint32_t code) override { s_->stop(code); }

 private:
  std::shared_ptr<kova_test::ScriptedRecv> s_;
};

// The counterpart for sending: the code under test may own and destroy this wrapper while the test
// still inspects the shared fake behind it.
class SharedSend final : public ControlSend {
 public:
  explicit SharedSend(std::shared_ptr<kova_test::FakeControlSend> s) : s_(std::move(s)) {}
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> write(std::span<const std::uint8_t> b) override {
    return s_->write(b);
  }
  boost::asio::awaitable<std::expected<void, LinkFailure>> flush() override { return s_->flush(); }
  boost::asio::awaitable<std::expected<void, LinkFailure>> finish() override { return s_->finish(); }
  void reset(std::uint32_t code) override { s_->reset(code); }

 private:
  std::shared_ptr<kova_test::FakeControlSend> s_;
};

struct PlannedEntry {
  std::uint32_t index = 0;
  std::string path;
  std::uint64_t size = 0;
  bool dir = false;
  // A fixed time, so entries built in separate plans agree unless a test sets another.
  std::int64_t modified_ms = 1'700'000'000'000;
  std::string manifest_hash{};
};

// Copies the entries as given, without numbering or checking them, so a plan with several files
// needs an index set on each.
inline kova::v1::TransferPlan make_plan(std::uint64_t transfer, std::string root, std::vector<PlannedEntry> files,
                                        std::uint32_t chunk = 65'536) {
  kova::v1::TransferPlan plan;
  plan.set_transfer(transfer);
  plan.set_root(std::move(root));
  plan.set_chunk_size(chunk);
  for (const auto& f : files) {
    kova::v1::PlannedFile p;
    p.set_index(f.index);
    p.set_path(f.path);
    p.set_size(f.size);
    p.set_dir(f.dir);
    p.set_modified_ms(f.modified_ms);
    p.set_manifest_hash(f.manifest_hash);
    plan.add_files(std::move(p));
  }
  return plan;
}

// One FILE_DATA frame: chunks [first, first + count) of `data`.
struct Frame {
  kova::v1::FileDataHeader header;
  Bytes body;
};
inline Frame make_frame(std::uint64_t transfer, std::uint32_t file, const Bytes& data, std::uint64_t first,
                        std::uint64_t count, std::uint64_t chunk = 65'536) {
  Frame f;
  // Both ends are clamped to the data. With 150,000 bytes, first 1 and count 2, the frame covers
  // 65,536 to 150,000: length 84,464 and two hashes, the second over 18,928 bytes. A frame wholly
  // past the end has no body and no hashes.
  const std::uint64_t begin = std::min<std::uint64_t>(first * chunk, data.size());
  const std::uint64_t end = std::min<std::uint64_t>((first + count) * chunk, data.size());
  f.header.set_transfer(transfer);
  f.header.set_file(file);
  f.header.set_offset(begin);
  f.header.set_length(end - begin);
  for (std::uint64_t at = begin; at < end; at += chunk) {
    const auto n = std::min(chunk, end - at);
    f.header.add_chunk_hashes(hash_of(std::span(data).subspan(at, n)));
  }
  f.body.assign(data.begin() + static_cast<std::ptrdiff_t>(begin), data.begin() + static_cast<std::ptrdiff_t>(end));
  return f;
}

// The order of the members matters: the worker is built from the folder's path, and as destruction
// runs backwards, the runtime outlives the queue and the context.
struct FilesFixture {
  kova_rt::TestRuntime rt;
  TempDir dir;
  std::shared_ptr<kova_test::FakeFileWorker> worker = std::make_shared<kova_test::FakeFileWorker>(dir.path);
  std::shared_ptr<PermissionCell> permissions = std::make_shared<PermissionCell>(allowed());
  transfer::WorkContext ctx;
  transfer::ResponseSender tx;
  transfer::ResponseReceiver rx;

  static Permissions allowed() {
    Permissions p;
    p.files = true;
    p.clipboard = true;
    return p;
  }

  // Delegates so that both halves of one channel can initialise tx and rx.
  FilesFixture() : FilesFixture(kova_rt::mpsc::unbounded_channel<FilesResponse>()) {}
  explicit FilesFixture(std::pair<transfer::ResponseSender, transfer::ResponseReceiver> q)
      : tx(std::move(q.first)), rx(std::move(q.second)) {
    ctx.permissions = permissions;
    ctx.worker = worker;
    ctx.features = {{kFeatureClipFiles, 1}, {kFeatureFiles, 1}};
    // One viewer in every session, unless a test says otherwise: a record
    // resumes only for the key that wrote it.
    ctx.viewer_key = {0x4b, 0x56};
  }

  // A fresh session over the same files: new registry, new queue.
  void new_session() {
    // Permissions, worker and viewer key stay in the context. Responses not yet read go with the
    // old receiver, so collect them before the switch.
    ctx.registry = std::make_shared<transfer::TransferRegistry>();
    auto [t, r] = kova_rt::mpsc::unbounded_channel<FilesResponse>();
    tx = std::move(t);
    rx = std::move(r);
  }

  std::string at(const std::string& name) const { return dir.path + "/" + name; }

  // The content file an upload of `writer` (this session's viewer when
  // none) leaves beside the record of `name`.
  void write_content(const std::string& name, std::string_view manifest = {},
                     std::optional<Bytes> writer = std::nullopt) {
    const auto c = transfer::content_file(manifest, writer ? *writer : ctx.viewer_key);
    write_file(at(name + ".kova-partial.content"), Bytes(c.begin(), c.end()));
  }

  std::vector<FilesResponse> responses() {
    // Lets pending work queue its responses first. Each response is handed out once, so a second
    // call returns only newer ones.
    rt.run_until_idle();
    std::vector<FilesResponse> out;
    while (auto r = rx.try_recv()) out.push_back(std::move(*r));
    return out;
  }

  void accept(kova::v1::TransferPlan plan, std::uint64_t id = 1) {
    rt.block_on(work::accept_upload_plan(std::move(plan), ctx, worker, tx, id));
    // Lets work that the accepted plan left behind settle before the test goes on.
    rt.run_until_idle();
  }

  // Runs one FILE_DATA stream to its end; `cut` keeps only that many body
  // bytes (the stream then ends early).
  std::shared_ptr<kova_test::ScriptedRecv> receive(const Frame& f, std::optional<std::size_t> cut = std::nullopt) {
    auto s = start_receive(f, cut);
    rt.run_until_idle();
    return s;
  }
  std::shared_ptr<kova_test::ScriptedRecv> start_receive(const Frame& f, std::optional<std::size_t> cut = std::nullopt,
                                                         std::size_t read_size = 0) {
    Bytes body = f.body;
    // The header keeps its full length, so the receiver sees fewer bytes than it was promised. A
    // cut beyond the body would pad it with zeros.
    if (cut) body.resize(*cut);
    auto s = std::make_shared<kova_test::ScriptedRecv>(std::move(body));
    if (read_size) s->read_sizes = {read_size};
    // Only spawned, not run: the caller steps the runtime and can act on the returned half in
    // mid-stream. Nothing awaits the detached task, so its outcome shows in the responses, the
    // files and that half.
    rt.spawn(transfer::receive_file_data(f.header, ctx, std::make_unique<SharedRecv>(s))).detach();
    return s;
  }

  std::size_t registered() {
    // The registry's own mutex is held while its uploads are counted.
    std::lock_guard lock(ctx.registry->m);
    return ctx.registry->uploads.size();
  }
};

// The detail must match in full, so passing "" demands an empty detail. The file index is not
// compared.
inline bool is_error(const FilesResponse& r, FileErrorCode code, const std::string& detail) {
  return r.has_error() && r.error().code() == code && r.error().detail() == detail;
}

}  // namespace kova_session::files_test
