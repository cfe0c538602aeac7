/*
 * Works out where the host keeps its data, where its child programs lie and what the machine is
 * called, with a fallback where a lookup fails.
 */
#include "kova_host/paths.hpp"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "kova_rt/utf8.hpp"

namespace kova_host::paths {

std::filesystem::path data_dir(bool dev) {
  if (!dev) return "/Library/Application Support/Kova Host";
  const std::filesystem::path dev_dir = "Library/Application Support/Kova Host Dev";
  const char* home = std::getenv("HOME");
  // Without a home directory the path stays relative and depends on the working directory.
  if (home == nullptr || *home == '\0') return dev_dir;
  return std::filesystem::path(home) / dev_dir;
}

std::filesystem::path child_program(const std::string& name, const std::optional<std::filesystem::path>& program_dir) {
  if (program_dir) return *program_dir / name;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, as on systems without /proc, the bare name is returned.
  if (ec || !exe.has_parent_path()) return name;
  return exe.parent_path() / name;
}

std::string strip_local_suffix(std::string name) {
  constexpr std::string_view kSuffix = ".local";
  while (name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  return name;
}

std::string local_host_name() {
  char buf[256];
  std::memset(buf, 0, sizeof buf);
  if (::gethostname(buf, sizeof buf) != 0) return "Mac";
  // A name cut to fit may arrive without its end mark.
  buf[sizeof buf - 1] = '\0';
  std::string name(buf, ::strnlen(buf, sizeof buf));
  if (!kova_rt::valid_utf8(name)) return "Mac";
  return strip_local_suffix(std::move(name));
}

}  // namespace kova_host::paths
