// Installing a verified update archive into the program folder.
//
// Only a program folder that the install step made is ever changed: it holds a small list of
// the program's own files ("quillaret-desktop.files", written by `cmake --install` and carried
// in every release archive). An update replaces the files the old list names with those of the
// new archive and removes the old ones the new list no longer names; anything else in the
// folder is the user's and is never touched. A program run from any other place (a build tree,
// a folder of the user's own, a shared bin folder) is not updated at all.
//
// The archive is unpacked into a hidden folder inside the program folder first and checked
// against its own list; then each file is renamed into place (exchanged with the old one, so
// there is never a moment without it), and every step is undone when a later one fails. A
// running program keeps the files it has open, so it goes on with its version and the next
// launch starts the new one. A lock on the program folder keeps a second installation out
// while one runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace quillaret::updater {

// Bounds on what one archive may unpack to.
inline constexpr std::uint64_t max_unpacked_bytes = 4ULL << 30;
inline constexpr std::size_t max_archive_entries = 100'000;

// The list of the program's own files in the program folder, and the line it begins with.
inline constexpr std::string_view file_list_name = "quillaret-desktop.files";
inline constexpr std::string_view file_list_header = "# quillaret-desktop program files";
inline constexpr std::uint64_t max_file_list_bytes = 4ULL << 20;

struct ProgramLocation {
    std::filesystem::path folder;  // absolute, symbolic links resolved
    std::string executable;        // the program's file name inside it
};

// Where the running program lives: the folder of /proc/self/exe. Looked up once at start,
// before an installation can rename the executable.
platform::Result<ProgramLocation> running_program();

// The paths a list of the program's files names (relative, "/"-separated, files and links,
// never the list itself), in the order given; the error says what is wrong with the text.
platform::Result<std::vector<std::string>> parse_file_list(std::string_view text);

// Whether `program` is an installed program folder that this user may update: it holds a
// usable list of the program's files that names the program, and the folder is writable. The
// error is the reason it is not, as the installation-failed line shows it.
platform::Result<void> check_program_folder(const ProgramLocation& program);

// Installs `archive` into `program`'s folder. Fails without changing the folder when it is not
// an installed program folder, when the archive is unsafe, does not hold the program or does
// not match its own list, when a file the update would place belongs to the user, when another
// installation holds the lock, or when the user may not write the folder.
platform::Result<void> install_archive(std::string_view archive, const ProgramLocation& program);

// Unpacks `archive` into the existing empty folder `destination`, refusing absolute paths,
// ".." components, anything but files, folders and links, and links that lead outside.
platform::Result<void> unpack_archive(std::string_view archive, const std::filesystem::path& destination);

namespace detail {

// Swaps what `a` and `b` name. With `exchange` in one step; without, or where the file system
// cannot, in three renames through `spare` (a free name on the same file system), undone when a
// later rename fails.
platform::Result<void> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b,
                                      const std::filesystem::path& spare, bool exchange);

}  // namespace detail

}  // namespace quillaret::updater
