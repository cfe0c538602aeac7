// XXH3-64 (seed 0) of image rows, built for AVX2 with the hash inlined: the
// shared library's own run-time dispatch reaches about two thirds of this
// speed on rows of a few kilobytes. Built on its own (outside the unity
// batch, with -mavx2) and kept to C headers, so no inline function compiled
// for AVX2 can stand in for another file's copy; callers check the CPU first.
#include <cstddef>
#include <cstdint>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kova_screen::scroll::detail {

void hash_rows_avx2(const std::uint8_t* first, std::size_t stride, std::size_t bytes, std::size_t rows,
                    std::uint64_t* out) {
  for (std::size_t y = 0; y < rows; ++y) out[y] = XXH3_64bits(first + y * stride, bytes);
}

}  // namespace kova_screen::scroll::detail
