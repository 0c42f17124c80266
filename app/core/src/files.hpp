#pragma once
// Small file operations for the program's own JSON files, with error texts
// in the form "No such file or directory (os error 2)". Blocking: callers
// run them on the blocking pool, except at start-up.
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/text.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cirrolux::app::files {

using text::os_error_text;

// True when the path's metadata can be read (it exists and can be reached).
bool has_metadata(const std::filesystem::path& path);

// The program's own files are a few hundred bytes; one past this size is
// refused by its size, without being read.
inline constexpr std::uintmax_t kMaxFileSize = 1 << 20;

// The whole content of a regular file of at most kMaxFileSize bytes.
Result<std::string, std::string> read_bytes(const std::filesystem::path& path);

// As read_bytes, and the content must be UTF-8.
Result<std::string, std::string> read_text(const std::filesystem::path& path);

// The folder and every missing parent; an existing folder is no error.
Status<std::string> create_dir_all(const std::filesystem::path& dir);

// The file that a write to `path` replaces: the target of a symlink (a file
// kept with the user's dotfiles stays a link), else `path` itself.
std::filesystem::path replaced_path(const std::filesystem::path& path);

// Refuses, with the error a plain write would give, to replace an existing
// file that this process may not write. The rename of a replacement needs
// only the folder's permission, so a file the user made read-only would
// otherwise be replaced anyway.
Status<std::string> check_replaceable(const std::filesystem::path& path);

// Replaces the file's content as one step: a temporary file in the same
// folder, every write checked, fsync, rename. Refused as check_replaceable
// refuses. On failure the old file is left as it was and the temporary file
// is removed.
Status<std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that a write_atomically of `path` left behind
// when the process was killed during it. Only while nothing writes `path`:
// at start-up.
void remove_stale_temporaries(const std::filesystem::path& path);

// Runs `step` (returning a Status) on the blocking pool; its error, or none.
template <class F>
Task<std::optional<std::string>> blocking_step(F step) {
  auto run = run_blocking([step = std::move(step)]() -> std::optional<std::string> {
    auto st = step();
    if (!st) return std::move(st).error();
    return std::nullopt;
  });
  co_return co_await std::move(run);
}

}  // namespace cirrolux::app::files
