#include "platform/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files/new_file.hpp"
#include "platform/lasting_work.hpp"
#include "platform/posix_io.hpp"

namespace quillaret::updater {

namespace fs = std::filesystem;
using platform::errno_text;
using platform::fail;
using platform::Result;

namespace {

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

// The mode the program's own install gives an entry, whatever the archive says: 0755 for a folder
// and for a file with any execute bit, 0644 for any other file. An archive's group or world
// write bit would let every user change the program; a set-user-id, set-group-id or sticky bit
// has no place in it either. (A link has no mode of its own.)
mode_t installed_mode(mode_t type, mode_t archived) {
    return type == AE_IFDIR || (archived & 0111) != 0 ? 0755 : 0644;
}

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

// An exclusive lock on the program folder itself, held while the object lives. The folder
// stays the same inode through an installation, so every installer locks the same thing.
class FolderLock {
public:
    static Result<FolderLock> acquire(const fs::path& folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return fail("cannot open the program folder " + folder.string() + ": " + errno_text(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return fail("another installation of an update is already running");
            return fail("cannot lock the program folder: " + errno_text(error));
        }
        return FolderLock(fd);
    }
    FolderLock(FolderLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
    }
    int fd() const noexcept { return m_fd; }

private:
    explicit FolderLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// A listed name as a log line may show it: control characters become "?", long names are cut.
std::string shown(std::string_view name) {
    std::string text;
    for (const char ch : name.substr(0, 200)) {
        const auto byte = static_cast<unsigned char>(ch);
        text.push_back(byte < 0x20 || byte == 0x7F ? '?' : ch);
    }
    if (name.size() > 200) text += "...";
    return text;
}

// A relative path of plain components: no leading or trailing slash, no empty, "." or ".."
// component, no control character.
bool plain_relative_path(std::string_view path) {
    if (path.empty() || path.starts_with('/') || path.ends_with('/')) return false;
    for (const char ch : path) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    const auto parts = safe_components(path);
    return parts && joined(*parts) == path;
}

// The folders that lead to `path`, outermost first: "a", "a/b" for "a/b/c".
std::vector<std::string> leading_folders(const std::string& path) {
    std::vector<std::string> folders;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        folders.push_back(path.substr(0, slash));
    }
    return folders;
}

enum class Kind { missing, folder, other };

Kind kind_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Kind::missing;
    return S_ISDIR(info.st_mode) ? Kind::folder : Kind::other;
}

// Reads the list of the program's files in `folder`. `missing` tells a folder without one from
// one whose list cannot be used; the error then says why, phrased to follow the list's name.
Result<std::vector<std::string>> read_file_list(const fs::path& folder, bool& missing) {
    missing = false;
    const fs::path path = folder / file_list_name;
    // Never through a link, never blocking on a FIFO someone put there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            missing = true;
            return fail("is missing");
        }
        if (error == ELOOP) return fail("is a link, not a file");
        return fail("cannot be read: " + errno_text(error));
    }
    struct stat info {};
    std::string text;
    std::optional<std::string> problem;
    if (::fstat(fd, &info) != 0) {
        problem = "cannot be read: " + errno_text(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "is not a regular file";
    } else if (static_cast<std::uint64_t>(info.st_size) > max_file_list_bytes) {
        problem = "is larger than " + std::to_string(max_file_list_bytes) + " bytes";
    } else {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                problem = "cannot be read: " + errno_text(errno);
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > max_file_list_bytes) {
                problem = "is larger than " + std::to_string(max_file_list_bytes) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    if (problem) return fail(*problem);
    auto list = parse_file_list(text);
    if (!list) return fail(list.error().message);
    return list;
}

// The files of the installed program folder, read under the error texts the update check shows.
Result<std::vector<std::string>> installed_files(const ProgramLocation& program) {
    const std::string folder = program.folder.string();
    const std::string nothing_done = "; nothing was installed or removed there";
    bool missing = false;
    auto list = read_file_list(program.folder, missing);
    if (!list) {
        if (missing) {
            return fail(folder + " is not an installed program folder (it holds no list of the program's files, " +
                        std::string(file_list_name) + ")" + nothing_done);
        }
        return fail(folder + " is not an installed program folder: its " + std::string(file_list_name) + " " +
                    list.error().message + nothing_done);
    }
    if (std::find(list->begin(), list->end(), program.executable) == list->end()) {
        return fail(folder + " is not an installed program folder: its " + std::string(file_list_name) +
                    " does not name the program " + shown(program.executable) + nothing_done);
    }
    return list;
}

// The files of the unpacked update in `root`: its list must name the program and exactly the
// files and links the archive holds.
Result<std::vector<std::string>> update_files(const fs::path& root, const std::string& executable) {
    bool missing = false;
    auto list = read_file_list(root, missing);
    if (!list) {
        if (missing) return fail("the update archive holds no list of the program's files (" + std::string(file_list_name) + ")");
        return fail("the update archive's " + std::string(file_list_name) + " " + list.error().message);
    }
    struct stat program_file {};
    const fs::path new_program = root / executable;
    if (std::find(list->begin(), list->end(), executable) == list->end() ||
        ::lstat(new_program.c_str(), &program_file) != 0 || !S_ISREG(program_file.st_mode) ||
        (program_file.st_mode & S_IXUSR) == 0) {
        return fail("the update archive does not hold the program " + shown(executable));
    }
    std::set<std::string> listed(list->begin(), list->end());
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) continue;
        const std::string name = it->path().lexically_relative(root).generic_string();
        if (name == file_list_name) continue;
        if (listed.erase(name) == 0) {
            return fail("the update archive holds " + shown(name) + ", which its list of the program's files does not name");
        }
    }
    if (error) return fail("cannot read the unpacked update: " + error.message());
    if (!listed.empty()) {
        return fail("the update archive's list of the program's files names " + shown(*listed.begin()) +
                    ", which the archive does not hold");
    }
    return list;
}

std::string list_text(const std::vector<std::string>& paths) {
    std::string text = std::string(file_list_header) + "\n";
    for (const auto& path : paths) text += path + "\n";
    return text;
}

// Writes `content` as the new file `path` (0644, on the disk before it is used), which the
// caller then exchanges into place.
Result<void> write_new_file(const fs::path& path, std::string_view content) {
    platform::NewFile file;
    std::error_code error = file.create_at(path, 0644);
    if (!error) error = file.write(content);
    if (!error) error = file.close(platform::Sync::yes);
    if (error) return fail("cannot write " + path.string() + ": " + error.message());
    file.keep();
    return {};
}

// What has been done to the program folder, so that it can be undone in reverse.
class Journal {
public:
    enum class Step { made_folder, moved, exchanged };

    void made_folder(fs::path folder) { m_steps.push_back({Step::made_folder, std::move(folder), {}}); }
    // `from` was renamed to `to`, which did not exist.
    void moved(fs::path from, fs::path to) { m_steps.push_back({Step::moved, std::move(from), std::move(to)}); }
    void exchanged(fs::path a, fs::path b) { m_steps.push_back({Step::exchanged, std::move(a), std::move(b)}); }

    // Undoes every step, latest first; the error names the first step that could not be undone.
    Result<void> undo(const fs::path& spare) {
        std::optional<std::string> first_error;
        for (auto it = m_steps.rbegin(); it != m_steps.rend(); ++it) {
            int status = 0;
            switch (it->step) {
                case Step::made_folder: status = ::rmdir(it->a.c_str()); break;
                case Step::moved: status = ::rename(it->b.c_str(), it->a.c_str()); break;
                case Step::exchanged: {
                    auto back = detail::exchange_paths(it->a, it->b, spare, true);
                    if (!back && !first_error) first_error = back.error().message;
                    continue;
                }
            }
            if (status != 0 && !first_error) first_error = "cannot put " + it->a.string() + " back: " + errno_text(errno);
        }
        m_steps.clear();
        if (first_error) return fail(*first_error);
        return {};
    }

private:
    struct Entry {
        Step step;
        fs::path a;
        fs::path b;
    };
    std::vector<Entry> m_steps;
};

// The hidden folder inside the program folder where an installation unpacks the update and
// keeps the files it takes out; removed with all it holds when the installation ends.
class Staging {
public:
    static Result<Staging> create(const fs::path& folder) {
        std::string pattern = (folder / ".quillaret-desktop.update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return fail("cannot create a folder for the update in " + folder.string() + ": " + errno_text(errno));
        }
        return Staging(pattern);
    }
    Staging(Staging&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    Staging& operator=(Staging&&) = delete;
    ~Staging() { remove(); }
    const fs::path& path() const noexcept { return m_path; }
    void remove() {
        if (m_path.empty()) return;
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
        m_path.clear();
    }

private:
    explicit Staging(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

}  // namespace

Result<ProgramLocation> running_program() {
    std::error_code error;
    const fs::path exe = fs::canonical("/proc/self/exe", error);
    if (error) return fail("cannot find the running program: " + error.message());
    return ProgramLocation{exe.parent_path(), exe.filename().string()};
}

Result<std::vector<std::string>> parse_file_list(std::string_view text) {
    if (text.size() > max_file_list_bytes) {
        return fail("is larger than " + std::to_string(max_file_list_bytes) + " bytes");
    }
    const std::string header_rule = "does not begin with the line \"" + std::string(file_list_header) + "\"";
    if (!text.starts_with(file_list_header)) return fail(header_rule);
    text.remove_prefix(file_list_header.size());
    if (!text.empty() && !text.starts_with('\n')) return fail(header_rule);

    std::vector<std::string> paths;
    std::set<std::string, std::less<>> seen;
    while (!text.empty()) {
        text.remove_prefix(1);  // the line feed that ended the previous line
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        if (line.empty() || line.starts_with('#')) continue;
        if (!plain_relative_path(line)) {
            return fail("names \"" + shown(line) + "\", which is not a plain path inside the folder");
        }
        if (line == file_list_name || seen.contains(line)) continue;
        if (paths.size() == max_archive_entries) {
            return fail("names more than " + std::to_string(max_archive_entries) + " files");
        }
        seen.emplace(line);
        paths.emplace_back(line);
    }
    for (const auto& path : paths) {
        for (const auto& folder : leading_folders(path)) {
            if (seen.contains(folder)) {
                return fail("names " + shown(folder) + " both as a file and as a folder");
            }
        }
    }
    return paths;
}

namespace {

// The files of the installed program folder, once it is known to be this user's to replace.
Result<std::vector<std::string>> replaceable_files(const ProgramLocation& program) {
    auto files = installed_files(program);
    if (!files) return files;
    // A program installed by the system is not the user's to change.
    if (::access(program.folder.c_str(), W_OK) != 0) {
        return fail("the program folder " + program.folder.string() +
                    " cannot be replaced by this user; update quillaret desktop through the "
                    "system's package manager");
    }
    return files;
}

}  // namespace

Result<void> check_program_folder(const ProgramLocation& program) {
    if (auto files = replaceable_files(program); !files) return std::unexpected(files.error());
    return {};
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
        archive_entry_set_perm(entry, installed_mode(type, archive_entry_perm(entry)));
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

Result<void> exchange_paths(const fs::path& a, const fs::path& b, const fs::path& spare, bool exchange) {
    if (exchange) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
        // File systems without the exchange go the three-step way; other errors are real.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            return fail("cannot replace " + b.string() + ": " + errno_text(errno));
        }
    }
    if (::rename(b.c_str(), spare.c_str()) != 0) {
        return fail("cannot move " + b.string() + " aside: " + errno_text(errno));
    }
    if (::rename(a.c_str(), b.c_str()) != 0) {
        const int error = errno;
        if (::rename(spare.c_str(), b.c_str()) != 0) {
            return fail("cannot replace " + b.string() + " (" + errno_text(error) +
                        ") nor put it back: it is at " + spare.string());
        }
        return fail("cannot replace " + b.string() + ": " + errno_text(error));
    }
    if (::rename(spare.c_str(), a.c_str()) != 0) {
        return fail("cannot keep the previous " + b.string() + ": " + errno_text(errno));
    }
    return {};
}

}  // namespace detail

Result<void> install_archive(std::string_view archive, const ProgramLocation& program) {
    const fs::path& folder = program.folder;
    auto lock = FolderLock::acquire(folder);
    if (!lock) {
        // What is wrong with the folder itself says more than that it could not be locked.
        if (auto usable = check_program_folder(program); !usable) return usable;
        return std::unexpected(lock.error());
    }
    // Read under the lock: an installation that just ended may have changed the list.
    auto old_files = replaceable_files(program);
    if (!old_files) return std::unexpected(old_files.error());

    auto staging = Staging::create(folder);
    if (!staging) return std::unexpected(staging.error());
    const fs::path root = staging->path() / "new";
    const fs::path taken_out = staging->path() / "previous";
    const fs::path spare = staging->path() / "spare";
    if (::mkdir(root.c_str(), 0755) != 0) return fail("cannot create " + root.string() + ": " + errno_text(errno));
    if (auto unpacked = unpack_archive(archive, root); !unpacked) return unpacked;
    auto new_files = update_files(root, program.executable);
    if (!new_files) return std::unexpected(new_files.error());

    // Everything is checked before anything changes: a file the update would place where the
    // user has one of their own, or a folder on its way that is not a real folder, stops it.
    const std::set<std::string> old_set(old_files->begin(), old_files->end());
    const std::set<std::string> new_set(new_files->begin(), new_files->end());
    std::set<std::string> taken_away;  // old files the new list no longer names, present and ours
    for (const auto& path : *old_files) {
        if (new_set.contains(path) || kind_of(folder / path) != Kind::other) continue;
        const auto leading = leading_folders(path);
        if (std::all_of(leading.begin(), leading.end(), [&](const auto& f) { return kind_of(folder / f) == Kind::folder; })) {
            taken_away.insert(path);
        }
    }
    const std::string nothing_done = "; nothing was installed";
    for (const auto& path : *new_files) {
        for (const auto& leading : leading_folders(path)) {
            const Kind kind = kind_of(folder / leading);
            if (kind == Kind::other && !taken_away.contains(leading)) {
                return fail((folder / leading).string() + " is in the way of the update's " + shown(path) +
                            " and is not one of the program's files" + nothing_done);
            }
        }
        const Kind kind = kind_of(folder / path);
        if (kind == Kind::folder || (kind == Kind::other && !old_set.contains(path))) {
            return fail((folder / path).string() + " is not one of the program's files (" + std::string(file_list_name) +
                        " does not name it) and the update would replace it" + nothing_done);
        }
    }

    // Both versions' files are listed while the installation runs, so that whatever it leaves
    // behind if it is interrupted is still known as the program's.
    std::vector<std::string> both = *old_files;
    for (const auto& path : *new_files) {
        if (!old_set.contains(path)) both.push_back(path);
    }
    const fs::path both_list = staging->path() / "both.files";
    if (auto written = write_new_file(both_list, list_text(both)); !written) return written;
    // The new files reach the disk before any of them takes an old one's place.
    if (const int fd = ::open(staging->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }

    // From here on the program folder changes: the end of the program waits until every file is
    // in place or back (and the hidden folder gone), and once the end has begun, no swap starts.
    auto hold = platform::lasting_work().hold();
    if (!hold) return fail("the program is ending" + nothing_done);
    struct Tidy {
        Staging& staging;
        ~Tidy() { staging.remove(); }
    } tidy{*staging};

    Journal journal;
    auto failed = [&](std::string message) -> Result<void> {
        if (auto undone = journal.undo(spare); !undone) {
            message += "; undoing the installation failed too (" + undone.error().message + "): " + folder.string() +
                       " may hold parts of both versions";
        }
        return fail(std::move(message));
    };
    const fs::path list_path = folder / file_list_name;
    if (auto listed = detail::exchange_paths(both_list, list_path, spare, true); !listed) return failed(listed.error().message);
    journal.exchanged(both_list, list_path);
    hold->checkpoint();

    for (const auto& path : taken_away) {
        const fs::path kept = taken_out / path;
        std::error_code error;
        fs::create_directories(kept.parent_path(), error);
        if (error) return failed("cannot create " + kept.parent_path().string() + ": " + error.message());
        if (::rename((folder / path).c_str(), kept.c_str()) != 0) {
            return failed("cannot remove " + (folder / path).string() + ": " + errno_text(errno));
        }
        journal.moved(folder / path, kept);
        hold->checkpoint();
    }
    for (const auto& path : *new_files) {
        for (const auto& leading : leading_folders(path)) {
            const fs::path target = folder / leading;
            if (kind_of(target) == Kind::folder) continue;
            // As the install makes it, not as the archive or the umask had it unpacked.
            if (::mkdir(target.c_str(), 0755) != 0) return failed("cannot create " + target.string() + ": " + errno_text(errno));
            journal.made_folder(target);
        }
        const fs::path source = root / path;
        const fs::path target = folder / path;
        if (kind_of(target) == Kind::missing) {
            if (::rename(source.c_str(), target.c_str()) != 0) {
                return failed("cannot put " + target.string() + " in place: " + errno_text(errno));
            }
            journal.moved(source, target);
        } else {
            if (auto replaced = detail::exchange_paths(source, target, spare, true); !replaced) {
                return failed(replaced.error().message);
            }
            journal.exchanged(source, target);
        }
        hold->checkpoint();
    }
    if (auto listed = detail::exchange_paths(root / file_list_name, list_path, spare, true); !listed) {
        return failed(listed.error().message);
    }

    // Installed. Folders that only held removed files go when they are empty; a folder that
    // still holds anything stays.
    std::vector<std::string> emptied;
    for (const auto& path : taken_away) {
        for (const auto& leading : leading_folders(path)) emptied.push_back(leading);
    }
    std::sort(emptied.begin(), emptied.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& leading : emptied) ::rmdir((folder / leading).c_str());
    return {};
}

}  // namespace quillaret::updater
