// The operating system's entropy source on Linux.
#include <sys/random.h>

#include <cerrno>

#include "kova_net/random.hpp"

namespace kova_net {
namespace {

class OsRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // With no flags this blocks until the kernel's pool is initialised. It may return fewer
      // bytes than asked, hence the loop.
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The buffer may be partly filled at this point.
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace

RandomSource& os_random() {
  static OsRandom source;
  return source;
}

}  // namespace kova_net
