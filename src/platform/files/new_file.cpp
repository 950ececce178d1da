/*
 * Creates a file under a name nothing held yet, writes it, closes it (with fsync if asked) and
 * renames it over its destination. open is the only place a descriptor is made and the path
 * recorded. While m_path is set, the destructor unlinks the file; rename_to and keep clear it.
 * replace_file runs create, write, close and rename in that order and returns the first error; any
 * earlier return leaves the NewFile's destructor to remove the partial file.
 */
#include "platform/files/new_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/posix_io.hpp"

namespace quillaret::platform {

NewFile::~NewFile() {
    m_file.reset();
    // An empty path means the file was never opened, or was renamed or kept. Errors from unlink
    // are ignored.
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

std::error_code NewFile::open(std::filesystem::path path, mode_t mode) {
    // O_EXCL: nothing already there (a link planted under the name, say) is written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return errno_code();
    m_file.reset(fd);
    m_path = std::move(path);
    return {};
}

std::error_code NewFile::create_beside(const std::filesystem::path& destination, mode_t mode) {
    // Shared by every NewFile in the process and atomic, so threads creating files at the same
    // moment still get different counts.
    static std::atomic<std::uint64_t> counter{0};
    const std::filesystem::path folder =
        destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
    const std::string stem = destination.filename().string();
    // Only a name collision leads to another attempt; any other error from open is returned at
    // once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        // Appended piece by piece into one buffer: chains of `+` on temporaries make GCC 12 see
        // overlapping copies that cannot happen and warn about them.
        std::string name;
        name.reserve(160);
        name.push_back('.');
        // At most 100 bytes of the destination's name are used. For "/data/notes.txt" in process
        // 4120 with count 7, the name is ".notes.txt.4120-7-<time>.part".
        name.append(stem, 0, 100);
        name.push_back('.');
        name.append(std::to_string(::getpid()));
        name.push_back('-');
        name.append(std::to_string(counter++));
        name.push_back('-');
        // Keeps the last six digits of the clock count.
        name.append(std::to_string(now % 1000000));
        name.append(".part");
        const std::error_code error = open(folder / name, mode);
        if (error != std::errc::file_exists) return error;
    }
    return std::make_error_code(std::errc::file_exists);
}

std::error_code NewFile::create_at(const std::filesystem::path& path, mode_t mode) { return open(path, mode); }

std::error_code NewFile::write(std::string_view bytes) { return write_all(m_file.get(), bytes); }

std::error_code NewFile::close(Sync sync) {
    std::error_code error;
    // A failed fsync is reported in place of the close result, but close still runs so the
    // descriptor is always released.
    if (sync == Sync::yes && ::fsync(m_file.get()) != 0) error = errno_code();
    const std::error_code closed = m_file.close();
    return error ? error : closed;
}

std::error_code NewFile::rename_to(const std::filesystem::path& destination) {
    // On failure m_path stays set, so the destructor still removes the temporary file.
    if (::rename(m_path.c_str(), destination.c_str()) != 0) return errno_code();
    m_path.clear();
    return {};
}

std::error_code replace_file(const std::filesystem::path& destination, std::string_view bytes,
                             const ReplaceOptions& options) {
    NewFile file;
    if (auto error = options.temporary.empty() ? file.create_beside(destination, options.mode)
                                               : file.create_at(options.temporary, options.mode)) {
        return error;
    }
    if (auto error = file.write(bytes)) return error;
    if (auto error = file.close(options.sync)) return error;
    return file.rename_to(destination);
}

}  // namespace quillaret::platform
