// Shared parts of the updater tests: temporary folders, minisign key pairs and signatures made
// with the minisign tool, and tar.gz archives built entry by entry.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base64/base64.hpp"

namespace quillaret::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
    fs::permissions(path, perms);
}

// Quotes a word for /bin/sh.
inline std::string shell_quote(std::string_view word) {
    std::string quoted = "'";
    for (const char ch : word) {
        if (ch == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(ch);
        }
    }
    return quoted + "'";
}

// Runs a shell command and returns its exit status; its output goes to the test's output.
inline int run_command(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quillaret-updater-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // Folders a test made read-only must be writable again to be removed.
        for (auto it = fs::recursive_directory_iterator(m_path, ignored); it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A minisign key pair made by the minisign tool, without a password.
struct KeyPair {
    fs::path public_file;
    fs::path secret_file;

    static KeyPair generate(const fs::path& folder, const std::string& name) {
        KeyPair keys{folder / (name + ".pub"), folder / (name + ".key")};
        const int status = run_command("minisign -G -W -f -p " + shell_quote(keys.public_file.string()) +
                                       " -s " + shell_quote(keys.secret_file.string()) + " >/dev/null");
        if (status != 0) throw std::runtime_error("minisign -G failed");
        return keys;
    }
    std::string public_text() const { return read_file(public_file); }
    // The form the configuration carries: base64 of the public-key file's text.
    std::string public_base64() const { return base64::encode(public_text()); }

    // Signs `file` and returns the signature file's text. `legacy` signs the content itself
    // instead of its hash.
    std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
        const fs::path signature = file.string() + ".minisig";
        std::string command = "minisign -S -s " + shell_quote(secret_file.string()) + " -m " +
                              shell_quote(file.string()) + " -x " + shell_quote(signature.string());
        if (legacy) command += " -l";
        if (!trusted_comment.empty()) command += " -t " + shell_quote(trusted_comment);
        if (run_command(command + " >/dev/null") != 0) throw std::runtime_error("minisign -S failed");
        return read_file(signature);
    }
};

struct ArchiveEntry {
    std::string path;
    std::string content;  // regular files
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string link;  // symbolic-link target, or the hard link's original path
    bool hardlink = false;

    static ArchiveEntry file(std::string path, std::string content, mode_t perm = 0644) {
        return {std::move(path), std::move(content), AE_IFREG, perm, {}, false};
    }
    static ArchiveEntry folder(std::string path) { return {std::move(path), {}, AE_IFDIR, 0755, {}, false}; }
    static ArchiveEntry symlink(std::string path, std::string target) {
        return {std::move(path), {}, AE_IFLNK, 0777, std::move(target), false};
    }
    static ArchiveEntry hard_link(std::string path, std::string original) {
        return {std::move(path), {}, AE_IFREG, 0644, std::move(original), true};
    }
    static ArchiveEntry special(std::string path, mode_t type) { return {std::move(path), {}, type, 0644, {}, false}; }
};

// A gzip-compressed tar archive of `entries`, in memory, names exactly as given.
inline std::string make_archive(const std::vector<ArchiveEntry>& entries) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (e.hardlink) {
            archive_entry_set_hardlink(entry, e.link.c_str());
            archive_entry_set_size(entry, 0);
        } else if (e.type == AE_IFLNK) {
            archive_entry_set_symlink(entry, e.link.c_str());
        } else if (e.type == AE_IFREG) {
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(writer, entry);
        if (e.type == AE_IFREG && !e.hardlink && !e.content.empty()) {
            archive_write_data(writer, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// rwxr-xr-x: an installed program's mode.
inline constexpr auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;

// Runs `program` without arguments and returns what it printed.
inline std::string run_program(const fs::path& program) {
    std::string output;
    FILE* pipe = ::popen(shell_quote(program.string()).c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
    return output;
}

// The list of a program folder's own files, as the install step writes it.
inline std::string file_list(const std::vector<std::string>& paths) {
    std::string text = "# quillaret-desktop program files\n# The files of this folder that belong to quillaret desktop.\n";
    for (const auto& path : paths) text += path + "\n";
    return text;
}

// rw-r--r--: what the install step gives the list.
inline constexpr auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// A program that prints its version: what a program folder holds in these tests.
inline std::string fake_program(const std::string& version) {
    return "#!/bin/sh\necho quillaret-desktop " + version + "\n";
}

}  // namespace quillaret::testing
