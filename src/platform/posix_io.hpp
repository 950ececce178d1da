// Small POSIX helpers shared by every layer that writes to descriptors or reports a failed call.
// Header-only C++20, so that the file-name rules' fuzz build (clang) takes it as well.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace quillaret::platform {

// The failure errno names (by default the current one), as an error code.
inline std::error_code errno_code(int error = errno) noexcept { return {error, std::generic_category()}; }

// The text of an errno value, as strerror gives it: "No such file or directory".
inline std::string errno_text(int error) { return std::generic_category().message(error); }

// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls. A socket
// whose peer has gone gives an error, never SIGPIPE.
inline std::error_code write_all(int fd, std::string_view bytes) noexcept {
    bool socket = true;
    while (!bytes.empty()) {
        const ssize_t written = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                       : ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (socket && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
            return errno_code();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace quillaret::platform
