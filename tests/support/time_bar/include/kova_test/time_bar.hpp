// Reads the 46-cell time bar of a synthetic test picture: the capture time in
// milliseconds that the agent drew, as a viewer sees it after encoding.
//
// Each cell is judged by the mean luma of its centre half, thresholded at
// mid-grey, so coding noise at the cell edges does not matter. Cells 0 and 1
// must read white and black, else the frame carries no bar.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kova_test {

// `frame` is BGRA, width × height, stride width × 4.
std::optional<std::uint64_t> read_time_bar(std::span<const std::uint8_t> frame, std::uint32_t width,
                                           std::uint32_t height);

// How many rows from the top read_time_bar looks at in a frame `width` wide:
// the rest of the frame need not hold the picture.
std::uint32_t time_bar_rows(std::uint32_t width);

}  // namespace kova_test
