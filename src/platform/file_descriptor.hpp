// An owned POSIX file descriptor, closed when it goes. Header-only C++20, so that the file-name
// rules' fuzz build (clang) takes it as well.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/posix_io.hpp"

namespace quillaret::platform {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    int release() noexcept { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and reports the error close() gives (a network file system may report a
    // failed write only here). The descriptor is gone whatever it answers: EINTR reports no
    // lost write.
    std::error_code close() noexcept {
        if (m_fd < 0) return {};
        if (::close(release()) != 0 && errno != EINTR) return errno_code();
        return {};
    }

private:
    int m_fd;
};

}  // namespace quillaret::platform
