// Installing a verified update archive in place of the program folder.
//
// The archive is a gzip-compressed tar of the program folder's contents. It is unpacked into a
// new folder beside the program folder, checked to hold the program, and swapped in with one
// rename; the previous folder is put back when any step fails and removed once the new one is
// in place. A running program keeps the files it has open, so it goes on with its version and
// the next launch starts the new one. A lock file beside the program folder keeps a second
// installation out while one runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace quillaret::updater {

// Bounds on what one archive may unpack to.
inline constexpr std::uint64_t max_unpacked_bytes = 4ULL << 30;
inline constexpr std::size_t max_archive_entries = 100'000;

struct ProgramLocation {
    std::filesystem::path folder;  // absolute, symbolic links resolved
    std::string executable;        // the program's file name inside it
};

// Where the running program lives: the folder of /proc/self/exe.
platform::Result<ProgramLocation> running_program();

// Installs `archive` over `program`. Fails without touching the program folder when the archive
// is unsafe or does not hold the program, when another installation holds the lock, or when the
// user may not replace the folder.
platform::Result<void> install_archive(std::string_view archive, const ProgramLocation& program);

// Unpacks `archive` into the existing empty folder `destination`, refusing absolute paths,
// ".." components, anything but files, folders and links, and links that lead outside.
platform::Result<void> unpack_archive(std::string_view archive, const std::filesystem::path& destination);

namespace detail {

// Puts `staged` in the place of `current`; returns where the previous folder is now. With
// `exchange` the two swap in one step; without, `current` is moved aside first and moved back
// when the second rename fails.
platform::Result<std::filesystem::path> swap_folders(const std::filesystem::path& staged,
                                    const std::filesystem::path& current, bool exchange);

}  // namespace detail

}  // namespace quillaret::updater
