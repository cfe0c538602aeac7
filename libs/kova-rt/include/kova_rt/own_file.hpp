// Files and folders the daemon keeps in its data folder and opens again and
// again (the audit log, the log file, the keys folder). The daemon runs as
// root, and whoever may write into the data folder must not be able to make
// it write elsewhere or trust what they placed: only a regular file with one
// name (or a real folder) of the daemon's own user that neither its group nor
// others may write counts as the daemon's own. Anything else under the name
// (a symbolic link, a hard link, a FIFO, another user's or a world-writable
// file) is moved aside, logged, and a fresh one made in its place. No open
// follows a link or waits on a FIFO.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kova_rt {

// Whether write bits for the group or others make a file or folder not the
// daemon's own. The keys folder is narrowed by its opener instead: it holds
// the host's identity, and once only the daemon may enter it, nobody can
// write what lies inside through those bits.
enum class OthersWrite : std::uint8_t { Refused, Allowed };

// Whether a second name (a hard link) makes a file not the daemon's own. A
// file appended in place is written through every name it has, so another
// name, put anywhere, reads or steers what the daemon writes. Inside the
// checked keys folder only the daemon's user can add a name, and entries are
// replaced by rename, never written in place: a second name there (a backup
// made with hard links) protects nothing by its absence.
enum class OtherNames : std::uint8_t { Refused, Allowed };

// Why `st` (of an open descriptor or from lstat) is not the daemon's own
// regular file, or none when it is.
[[nodiscard]] std::optional<std::string_view> own_file_fault(const struct stat& st,
                                                             OthersWrite others = OthersWrite::Refused,
                                                             OtherNames names = OtherNames::Refused);

// The same for a folder.
[[nodiscard]] std::optional<std::string_view> own_dir_fault(const struct stat& st,
                                                            OthersWrite others = OthersWrite::Refused);

// Opens `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND as
// wanted); with `create`, a missing file is made with `mode` less the group's
// and others' write bits (before the umask). Whatever stands there that is not
// the daemon's own is moved aside to the first free `<path>.refused`,
// `<path>.refused.1`, ... and, with `create`, a fresh file made. The
// descriptor is blocking once open. -1 with errno set on failure (ENOENT
// without `create` when nothing, or nothing usable, stood there).
[[nodiscard]] int open_own_file(const std::filesystem::path& path, int flags, bool create, mode_t mode);
// The same for `path` inside the folder open as `dir_fd` (as openat takes it),
// so that the folder checked is the one the file is opened in.
[[nodiscard]] int open_own_file_at(int dir_fd, const std::filesystem::path& path, int flags, bool create, mode_t mode,
                                   OthersWrite others = OthersWrite::Refused, OtherNames names = OtherNames::Refused);

// Opens the folder `dir` (O_DIRECTORY), made with `mode` less the group's and
// others' write bits when missing (its parent must exist); a folder that is not
// the daemon's own, or anything else in its place, is moved aside as above
// and a fresh one made. -1 with errno set on failure.
[[nodiscard]] int open_own_dir(const std::filesystem::path& dir, mode_t mode, OthersWrite others = OthersWrite::Refused);

}  // namespace kova_rt
