#include <iterator>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kova_rt/detail/wait.hpp"
#include "kova_rt/task.hpp"

namespace kova_rt::detail {

namespace {

using HeldWakes = std::vector<std::shared_ptr<WakeBatch::Held>>;

// Wake-ups that one job resumes in turn. A larger batch is cut into about
// equal jobs, all handed over at once, so that idle workers share it.
constexpr std::size_t kWakesPerJob = 16;

// Where the jobs run: the context under a coroutine's strand, so that the
// jobs of one batch do not queue behind one another on that strand.
boost::asio::any_io_executor job_executor(const boost::asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<Strand>()) return strand->get_inner_executor();
  return ex;
}

void post_job(HeldWakes wakes, const boost::asio::any_io_executor& ex) {
  boost::asio::post(ex, [wakes = std::move(wakes)] {
    for (const auto& held : wakes) held->resume(true);
  });
}

}  // namespace

WakeBatch::~WakeBatch() {
  if (!owner_) return;
  current() = nullptr;
  if (held_.empty()) return;
  if (held_.size() == 1) {
    held_.front()->resume(false);
    return;
  }
  const auto ex = job_executor(first_);
  const std::size_t jobs = (held_.size() + kWakesPerJob - 1) / kWakesPerJob;
  auto next = held_.begin();
  for (std::size_t j = 0; j < jobs; ++j) {
    // The first (size % jobs) jobs take one more.
    const auto take = static_cast<std::ptrdiff_t>(held_.size() / jobs + (j < held_.size() % jobs ? 1 : 0));
    post_job(HeldWakes(std::make_move_iterator(next), std::make_move_iterator(next + take)), ex);
    next += take;
  }
}

}  // namespace kova_rt::detail
