#include "platform/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

namespace quillaret::updater {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// Splits an archive path into its components, dropping "." and empty ones; nothing when the
// path is absolute or has a ".." component.
std::optional<std::vector<std::string_view>> safe_components(std::string_view path) {
    if (path.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// A link target stays inside when it is relative, climbs with leading ".." no higher than the
// folder the link is in, and never climbs again after descending: a later ".." could climb out
// of a folder that is itself a link.
bool link_stays_inside(std::size_t link_depth, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    std::size_t climbs = 0;
    bool descended = false;
    while (!target.empty()) {
        const std::size_t slash = target.find('/');
        const std::string_view part = target.substr(0, slash);
        if (part == "..") {
            if (descended) return false;
            ++climbs;
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return climbs <= link_depth;
}

std::string joined(const std::vector<std::string_view>& parts) {
    std::string path;
    for (const auto part : parts) {
        if (!path.empty()) path.push_back('/');
        path.append(part);
    }
    return path;
}

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

// A name beside `folder` that does not exist yet.
fs::path sibling_name(const fs::path& folder, std::string_view purpose) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", random());
        std::string name(1, '.');
        name += folder.filename().string();
        name.push_back('.');
        name.append(purpose);
        name.push_back('-');
        name += suffix;
        fs::path candidate = folder.parent_path() / name;
        std::error_code ignored;
        if (!fs::exists(fs::symlink_status(candidate, ignored)) || attempt > 100) return candidate;
    }
}

// An exclusive lock on a file beside the program folder, held while the object lives.
class InstallLock {
public:
    static Result<InstallLock> acquire(const fs::path& program_folder) {
        std::string name(1, '.');
        name += program_folder.filename().string();
        name += ".update-lock";
        const fs::path path = program_folder.parent_path() / name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail("cannot open the installation lock " + path.string() + ": " + errno_text(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return fail("another installation of an update is already running");
            return fail("cannot take the installation lock: " + errno_text(error));
        }
        return InstallLock(fd);
    }
    InstallLock(InstallLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    InstallLock& operator=(InstallLock&&) = delete;
    ~InstallLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
    }

private:
    explicit InstallLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace

Result<ProgramLocation> running_program() {
    std::error_code error;
    const fs::path exe = fs::canonical("/proc/self/exe", error);
    if (error) return fail("cannot find the running program: " + error.message());
    return ProgramLocation{exe.parent_path(), exe.filename().string()};
}

Result<void> unpack_archive(std::string_view data, const fs::path& destination_given) {
    // Links are never written through, so the path to the destination must not hold one.
    std::error_code resolved;
    const fs::path destination = fs::canonical(destination_given, resolved);
    if (resolved) return fail("cannot unpack the update: " + resolved.message());
    std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
    std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
    if (!reader || !writer) return fail("cannot allocate the archive reader");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Our own checks come first; these make libarchive refuse the same things on its side and
    // never write through a link.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
        return fail("the update is not a gzip-compressed tar archive: " + archive_error(reader.get()));
    }

    std::size_t entries = 0;
    std::uint64_t unpacked = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return fail("the update archive is damaged: " + archive_error(reader.get()));
        }
        if (++entries > max_archive_entries) return fail("the update archive holds too many entries");

        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        const auto parts = safe_components(name);
        if (!parts) {
            return fail(name.starts_with('/') ? "the update archive holds an absolute path: " + name
                                              : "the update archive holds a path that leaves its folder: " + name);
        }
        if (parts->empty()) continue;  // the archive's own root, "./"

        const mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK && hardlink == nullptr) {
            return fail("the update archive holds a device file, pipe or socket: " + name);
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !link_stays_inside(parts->size() - 1, target)) {
                return fail("the update archive holds a link that points outside: " + name);
            }
        }
        std::string hardlink_path;
        if (hardlink != nullptr) {
            const auto target = safe_components(hardlink);
            if (!target || target->empty()) {
                return fail("the update archive holds a link that points outside: " + name);
            }
            hardlink_path = (destination / joined(*target)).string();
            archive_entry_set_hardlink(entry, hardlink_path.c_str());
        }
        const std::uint64_t size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
        if (size > max_unpacked_bytes - unpacked) return fail("the update archive unpacks to more than allowed");

        const std::string path = (destination / joined(*parts)).string();
        archive_entry_set_pathname(entry, path.c_str());
        // Permission bits only: no set-user-id, set-group-id or sticky bit from a download.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail("cannot unpack " + name + ": " + archive_error(writer.get()));
        }
        const void* block = nullptr;
        std::size_t block_size = 0;
        la_int64_t offset = 0;
        while (true) {
            const int read = archive_read_data_block(reader.get(), &block, &block_size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read != ARCHIVE_OK) return fail("the update archive is damaged: " + archive_error(reader.get()));
            unpacked += block_size;
            if (unpacked > max_unpacked_bytes) return fail("the update archive unpacks to more than allowed");
            if (archive_write_data_block(writer.get(), block, block_size, offset) != ARCHIVE_OK) {
                return fail("cannot unpack " + name + ": " + archive_error(writer.get()));
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return fail("cannot unpack " + name + ": " + archive_error(writer.get()));
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return fail("cannot finish unpacking the update: " + archive_error(writer.get()));
    }
    return {};
}

namespace detail {

Result<fs::path> swap_folders(const fs::path& staged, const fs::path& current, bool exchange) {
    if (exchange) {
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) {
            return staged;
        }
        // File systems without the exchange go the two-step way; other errors are real.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            return fail("cannot put the new program folder in place: " + errno_text(errno));
        }
    }
    const fs::path aside = sibling_name(current, "previous");
    if (::rename(current.c_str(), aside.c_str()) != 0) {
        return fail("cannot move the program folder aside: " + errno_text(errno));
    }
    if (::rename(staged.c_str(), current.c_str()) != 0) {
        const int error = errno;
        if (::rename(aside.c_str(), current.c_str()) != 0) {
            return fail("cannot put the new program folder in place (" + errno_text(error) +
                        ") nor the previous one back: it is at " + aside.string());
        }
        return fail("cannot put the new program folder in place: " + errno_text(error));
    }
    return aside;
}

}  // namespace detail

Result<void> install_archive(std::string_view archive, const ProgramLocation& program) {
    const fs::path& folder = program.folder;
    const fs::path parent = folder.parent_path();
    // Replacing the folder takes write access to it and to the folder that holds it. A program
    // installed by the system is not the user's to replace.
    if (::access(parent.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK) != 0) {
        return fail("the program folder " + folder.string() +
                    " cannot be replaced by this user; update quillaret desktop through the "
                    "system's package manager");
    }
    auto lock = InstallLock::acquire(folder);
    if (!lock) return std::unexpected(lock.error());

    const fs::path staged = sibling_name(folder, "new");
    if (::mkdir(staged.c_str(), 0755) != 0) {
        return fail("cannot create a folder for the update beside " + folder.string() + ": " + errno_text(errno));
    }
    auto remove_staged = [&] {
        std::error_code ignored;
        fs::remove_all(staged, ignored);
    };
    if (auto unpacked = unpack_archive(archive, staged); !unpacked) {
        remove_staged();
        return unpacked;
    }
    struct stat program_file {};
    const fs::path new_program = staged / program.executable;
    if (::lstat(new_program.c_str(), &program_file) != 0 || !S_ISREG(program_file.st_mode) ||
        (program_file.st_mode & S_IXUSR) == 0) {
        remove_staged();
        return fail("the update archive does not hold the program " + program.executable);
    }
    // The new files reach the disk before the rename makes them the program.
    if (const int fd = ::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    auto previous = detail::swap_folders(staged, folder, true);
    if (!previous) {
        remove_staged();
        return std::unexpected(previous.error());
    }
    std::error_code ignored;
    fs::remove_all(*previous, ignored);
    return {};
}

}  // namespace quillaret::updater
