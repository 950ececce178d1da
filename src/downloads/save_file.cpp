#include "downloads/save_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>

#include "downloads/filename.hpp"
#include "platform/lasting_work.hpp"
#include "platform/posix_io.hpp"

namespace quillaret::downloads {

namespace {

// Never executable, whatever the source or the umask allow.
constexpr mode_t new_file_mode = 0666;

// 0666 less the process's umask, read without changing it (umask(2) would, for every thread).
mode_t default_file_mode() {
    mode_t mask = 022;
    if (int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n > 0) {
            std::string_view status(buffer, static_cast<std::size_t>(n));
            if (auto at = status.find("Umask:\t"); at != std::string_view::npos) {
                std::string_view digits = status.substr(at + 7, 4);
                unsigned value = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
                if (ec == std::errc{} && end != digits.data()) mask = static_cast<mode_t>(value & 0777);
            }
        }
    }
    return new_file_mode & ~mask;
}

// A fresh file beside `destination`, created exclusively so that nothing already there (a
// link planted under the name, say) is written through.
struct TemporaryFile {
    std::filesystem::path path;
    int fd = -1;

    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
    // Keeps the file: it has been renamed into place.
    void release() { path.clear(); }
};

std::error_code create_beside(const std::filesystem::path& destination, TemporaryFile& file) {
    static std::atomic<std::uint64_t> counter{0};
    const std::filesystem::path folder = destination.parent_path().empty()
                                             ? std::filesystem::path(".")
                                             : destination.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        // Appended piece by piece into one buffer: chains of `+` on temporaries make GCC 12 see
        // overlapping copies that cannot happen and warn about them.
        const std::string stem = destination.filename().string();
        std::string name;
        name.reserve(160);
        name.push_back('.');
        name.append(stem, 0, 100);
        name.push_back('.');
        name.append(std::to_string(::getpid()));
        name.push_back('-');
        name.append(std::to_string(counter++));
        name.push_back('-');
        name.append(std::to_string(now % 1000000));
        name.append(".part");
        std::filesystem::path candidate = folder / name;
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                        new_file_mode);
        if (fd >= 0) {
            file.fd = fd;
            file.path = std::move(candidate);
            return {};
        }
        if (errno != EEXIST) return platform::errno_code();
    }
    return std::make_error_code(std::errc::file_exists);
}

// Makes the finished temporary file durable and gives it the destination's name.
std::error_code finish(TemporaryFile& file, const std::filesystem::path& destination) {
    if (::fsync(file.fd) != 0) return platform::errno_code();
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return platform::errno_code();
    if (::rename(file.path.c_str(), destination.c_str()) != 0) return platform::errno_code();
    file.release();
    return {};
}

// A write into the user's folder is finished, or its temporary file removed, before the program
// ends; once the end has begun, none starts.
std::optional<platform::LastingWork::Hold> hold_until_written() { return platform::lasting_work().hold(); }

}  // namespace

std::error_code write_new_file(const std::filesystem::path& destination, std::string_view bytes) {
    auto hold = hold_until_written();
    if (!hold) return std::make_error_code(std::errc::operation_canceled);
    TemporaryFile file;
    if (auto error = create_beside(destination, file)) return error;
    if (auto error = platform::write_all(file.fd, bytes)) return error;
    hold->checkpoint();
    return finish(file, destination);
}

std::error_code move_staged_file(const std::filesystem::path& source,
                                 const std::filesystem::path& destination) {
    // The staged file lies in the program's own folder; before it takes the user's name it gets
    // the permissions a new file of the user gets.
    auto hold = hold_until_written();
    if (!hold) return std::make_error_code(std::errc::operation_canceled);
    const mode_t mode = default_file_mode();
    ::chmod(source.c_str(), mode);
    if (::rename(source.c_str(), destination.c_str()) == 0) return {};

    TemporaryFile file;
    if (auto error = create_beside(destination, file)) return error;
    ::close(file.fd);
    file.fd = -1;
    if (auto error = detail::copy_file(source, file.path)) return error;
    hold->checkpoint();
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) return platform::errno_code();
    if (::fchmod(file.fd, mode) != 0) return platform::errno_code();
    if (auto error = finish(file, destination)) return error;
    ::unlink(source.c_str());
    return {};
}

}  // namespace quillaret::downloads
