// Arbitrary bytes on a files stream into the request task, with a worker
// that answers everything: the task answers, refuses or ends, and never
// holds more pending chunk proofs than its bound.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "files_fuzz_worker.hpp"
#include "kova_session/files/files_task.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_test/fake_session_link.hpp"
#include "kova_test/fake_streams.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  namespace t = kova_session::transfer;
  auto worker = std::make_shared<kova_fuzz::MemoryFileWorker>();
  worker->plan.set_root("/r");
  kova::v1::PlannedFile f;
  f.set_path("f");
  f.set_size(70'000);
  worker->plan.add_files(f);
  worker->files["/r/f"] = std::vector<std::uint8_t>(70'000, 7);
  t::WorkContext ctx;
  kova_session::Permissions p;
  p.files = (data[0] & 1) != 0;
  p.clipboard = true;
  ctx.permissions = std::make_shared<kova_session::PermissionCell>(p);
  ctx.worker = worker;
  ctx.features = {{kova_session::kFeatureClipFiles, 1}};
  ctx.clip_offer->offer = t::ClipFileOffer{"0011223344556677", {"/r/f"}};
  auto recv = std::make_unique<kova_test::ScriptedRecv>(std::vector<std::uint8_t>(data + 1, data + size));
  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        kova_session::work::run_files_task(ctx, std::move(recv),
                                                           std::make_unique<kova_test::FakeControlSend>()),
                        [](std::exception_ptr e) {
                          if (e) std::rethrow_exception(e);
                        });
  io.run();
  return 0;
}
