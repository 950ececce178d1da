// A file written whole under a name of its own and then given its final name by one rename:
// whoever reads the final name sees the old file or the new one, never a part of the new one,
// and a write that fails leaves whatever was there as it was.
//
// Compiles as C++20 with GCC 12 and clang 14 (the fuzz build), so no <expected>.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/file_descriptor.hpp"

namespace quillaret::platform {

// Whether closing a new file waits until its bytes are on the disk (fsync).
enum class Sync : bool { no, yes };

// One new file. Until it is renamed into place or kept, it is closed and removed when the object
// goes, on every path out of the caller.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates a fresh file in the folder of `destination`, under a hidden name of its own
    // (".<name>.<process>-<count>-<time>.part"), with `mode` less the umask.
    std::error_code create_beside(const std::filesystem::path& destination, mode_t mode);
    // Creates the file `path`, which must not exist yet: a link placed there is never written
    // through.
    std::error_code create_at(const std::filesystem::path& path, mode_t mode);

    int fd() const noexcept { return m_file.get(); }
    const std::filesystem::path& path() const noexcept { return m_path; }

    // Appends all of `bytes`.
    std::error_code write(std::string_view bytes);
    // Closes the file, first waiting for its bytes to reach the disk with Sync::yes. A write the
    // file system could not carry out may be reported only here.
    std::error_code close(Sync sync);
    // Gives the closed file the name `destination`, replacing the entry there (a link there is
    // replaced, never followed). From then on the file is no longer removed.
    std::error_code rename_to(const std::filesystem::path& destination);
    // Leaves the file where it is, for the caller to put in place its own way.
    void keep() noexcept { m_path.clear(); }

private:
    std::error_code open(std::filesystem::path path, mode_t mode);

    std::filesystem::path m_path;  // empty once renamed or kept
    FileDescriptor m_file;
};

struct ReplaceOptions {
    mode_t mode = 0666;  // at creation, less the umask
    Sync sync = Sync::yes;
    // Where the new file is written before it takes the destination's name: empty for a fresh
    // name beside the destination; otherwise a path that must not exist yet.
    std::filesystem::path temporary;
};

// Writes `bytes` as the whole content of `destination`, creating it or replacing the file
// there, through a NewFile beside it.
std::error_code replace_file(const std::filesystem::path& destination, std::string_view bytes,
                             const ReplaceOptions& options = {});

}  // namespace quillaret::platform
