// The temporary file of an atomic replace, created by this process and no
// one else. Whatever stands under the name (a file left by a write cut
// short, a link planted there, a file of another owner) is removed as a name
// and never written through: the file is made anew with O_EXCL and
// O_NOFOLLOW, so a link's target is never touched and no file but our own
// becomes the kept one.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace kova_rt {

// Opens `path` for writing as a new file of mode `mode` (before the umask);
// the descriptor, or -1 with errno set (EEXIST when the name was taken again
// at every try).
[[nodiscard]] int create_exclusive(const std::filesystem::path& path, mode_t mode);

}  // namespace kova_rt
