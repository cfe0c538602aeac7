// The b3sum program as an independent BLAKE3 oracle for tests: writes the
// input to a temporary file, runs b3sum on it (keyed with a key on standard
// input when given) and returns the raw output bytes, or nothing when b3sum
// could not be run.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace kova_test {

inline std::optional<std::vector<std::uint8_t>> b3sum(std::span<const std::uint8_t> input,
                                                      const std::array<std::uint8_t, 32>* key = nullptr,
                                                      std::size_t length = 32) {
  char in_path[] = "/tmp/kova-b3sum-in-XXXXXX";
  const int in_fd = ::mkstemp(in_path);
  if (in_fd < 0) return std::nullopt;
  bool ok = input.empty() || ::write(in_fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in_fd);
  std::string key_path;
  if (ok && key) {
    char path[] = "/tmp/kova-b3sum-key-XXXXXX";
    const int key_fd = ::mkstemp(path);
    ok = key_fd >= 0 && ::write(key_fd, key->data(), key->size()) == 32;
    if (key_fd >= 0) ::close(key_fd);
    key_path = path;
  }
  std::optional<std::vector<std::uint8_t>> result;
  if (ok) {
    std::string command = "b3sum --no-names --length " + std::to_string(length);
    if (key) command += " --keyed < " + key_path;
    command += std::string(" ") + in_path;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      std::string hex;
      char buf[256];
      while (std::fgets(buf, sizeof buf, pipe)) hex += buf;
      if (::pclose(pipe) == 0) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
          out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        if (out.size() == length) result = std::move(out);
      }
    }
  }
  ::unlink(in_path);
  if (!key_path.empty()) ::unlink(key_path.c_str());
  return result;
}

}  // namespace kova_test
