// logind's session files as the console stand-in reads them: a session
// file's name and text, and the /proc session id of its leader. The input is
// the name, a zero byte, the text, a zero byte and the sessionid file of
// leader 4242. The file read from a directory gives what its text gives.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kova_host_macos/linux/logind.hpp"

namespace {

namespace fs = std::filesystem;

struct Dirs {
  fs::path root;
  Dirs() {
    std::string dir_template = (fs::temp_directory_path() / "logind_session_fuzz.XXXXXX").string();
    if (!::mkdtemp(dir_template.data())) std::abort();
    root = dir_template;
  }
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace console = kova_host_macos::console;
  static const Dirs dirs;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto first = all.find('\0');
  const std::string_view id = all.substr(0, first);
  const std::string_view after = first == std::string_view::npos ? std::string_view{} : all.substr(first + 1);
  const auto second = after.find('\0');
  const std::string_view text = after.substr(0, second);
  const std::string_view sessionid = second == std::string_view::npos ? std::string_view{} : after.substr(second + 1);

  std::error_code ec;
  fs::remove_all(dirs.root, ec);
  const fs::path sessions = dirs.root / "sessions", proc = dirs.root / "proc";
  fs::create_directories(sessions);
  fs::create_directories(proc / "4242");
  write_file(proc / "4242" / "sessionid", sessionid);

  const auto parsed = console::parse_logind_session(id, text, proc);
  // A name the directory can hold, and that the reader does not skip.
  const bool plain_name = !id.empty() && id.front() != '.' && id.size() < 200 &&
                          id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  if (!plain_name) return 0;
  write_file(sessions / std::string(id), text);
  const auto read = console::read_logind_sessions(sessions, proc);
  if (read.size() != (parsed ? 1u : 0u)) std::abort();
  if (parsed && !(read.front() == *parsed)) std::abort();
  return 0;
}
