// Arbitrary FILE_DATA headers and bodies against a registered upload of two
// files and a folder: the receiver refuses, fails or records, and never
// records a chunk index beyond a file's chunk count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "files_fuzz_worker.hpp"
#include "kova_session/files/transfer.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_test/fake_streams.hpp"

// Input: a header length byte, the FileDataHeader, then the stream's body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte is the header's length, 0 to 255, so a value of 5 needs at least 6 bytes of
  // input; the body starts right after and may be empty.
  if (size < 1 || size < 1 + std::size_t{data[0]}) return 0;
  auto header = kova::v1::FileDataHeader::decode(
      std::string_view(reinterpret_cast<const char*>(data + 1), data[0]), kova_wire::Profile::Strict);
  if (!header) return 0;
  namespace t = kova_session::transfer;
  auto worker = std::make_shared<kova_fuzz::MemoryFileWorker>();
  t::WorkContext ctx;
  kova_session::Permissions p;
  p.files = true;
  ctx.permissions = std::make_shared<kova_session::PermissionCell>(p);
  ctx.worker = worker;
  // Nothing reads rx here; the channel is unbounded so that a send never waits for room, and rx
  // stays in scope so the receiving end is open for the whole run.
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<kova::v1::FilesResponse>();
  t::UploadEntry entry{.transfer = 1, .root = "/up", .responses = tx, .chunk_size = 65'536};
  for (auto [index, path, bytes, dir] : {std::tuple{0u, "a", 200'000ull, false}, std::tuple{1u, "d", 0ull, true},
                                         std::tuple{2u, "b", 10ull, false}}) {
    kova::v1::PlannedFile f;
    f.set_index(index);
    f.set_path(path);
    f.set_size(bytes);
    f.set_dir(dir);
    entry.files.push_back(f);
  }
  // These vectors run parallel to files, one slot per planned file, and must be sized before the
  // entry is moved into the registry.
  entry.chunk_sets.resize(3);
  entry.records.resize(3);
  entry.final_paths.resize(3);
  ctx.registry->uploads.emplace(1, std::move(entry));
  auto stream = std::make_unique<kova_test::ScriptedRecv>(std::vector<std::uint8_t>(data + 1 + data[0], data + size));
  boost::asio::io_context io;
  // The handler rethrows so that an exception from the receiver leaves io.run() and reaches the
  // fuzzer instead of being dropped.
  boost::asio::co_spawn(io, t::receive_file_data(*header, ctx, std::move(stream)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  std::lock_guard lock(ctx.registry->m);
  auto it = ctx.registry->uploads.find(1);
  // The entry may be gone after the run, in which case there is nothing left to check.
  if (it != ctx.registry->uploads.end()) {
    const auto& sets = it->second.chunk_sets;
    // File 0 holds 200,000 bytes in chunks of 65,536: three full chunks and a rest of 3,392 make
    // four, so the highest index is 3. The folder has no chunks, and the 10-byte file has only
    // index 0. Changing a size above means changing these bounds.
    if (!sets[0].empty() && *sets[0].rbegin() >= 4) std::abort();
    if (!sets[1].empty()) std::abort();
    if (!sets[2].empty() && *sets[2].rbegin() >= 1) std::abort();
  }
  return 0;
}
