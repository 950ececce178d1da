/*
 * Resolves an application's configuration, cache and data folders from base-directory variables,
 * falling back to a fixed subfolder of HOME. It also picks a download folder and checks or creates
 * folders that only the effective user may enter. The environment is a lookup function passed in,
 * and process_environment builds one over the real process environment. The three folder getters
 * differ only in the variable, fallback and wording they hand to resolve.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quillaret::platform::paths {

namespace {

// A value counts only when it is an absolute path; the rules say relative values are invalid
// and must be ignored.
std::optional<std::filesystem::path> absolute_value(const Environment& env, std::string_view name) {
    if (!env) return std::nullopt;
    std::optional<std::string> value = env(name);
    // Empty and relative values count as unset, so the next source is tried.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    // Paths reach C calls as NUL-terminated strings, so a value with an embedded NUL is refused.
    if (value->find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(*value);
}

Result<std::filesystem::path> resolve(std::string_view identifier, const Environment& env,
                                      std::string_view variable, std::string_view fallback,
                                      std::string_view what) {
    // The identifier is checked first because it becomes a single path component under the base.
    if (!is_valid_identifier(identifier)) {
        return fail("invalid application identifier for the " + std::string(what) + " folder");
    }
    if (auto base = absolute_value(env, variable)) {
        // With XDG_CONFIG_HOME=/x and identifier "app" this gives /x/app; without it, HOME=/home/u
        // gives /home/u/.config/app.
        return (*base / std::string(identifier)).lexically_normal();
    }
    if (auto home = absolute_value(env, "HOME")) {
        return (*home / std::string(fallback) / std::string(identifier)).lexically_normal();
    }
    return fail("cannot determine the " + std::string(what) + " folder: neither " +
                std::string(variable) + " nor HOME is an absolute path");
}

}  // namespace

Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

bool is_valid_identifier(std::string_view identifier) {
    // "." or ".." would name the base or its parent rather than a subfolder, and '/' would make
    // more than one component.
    if (identifier.empty() || identifier == "." || identifier == "..") return false;
    return identifier.find('/') == std::string_view::npos &&
           identifier.find('\0') == std::string_view::npos;
}

Result<std::filesystem::path> config_dir(std::string_view identifier, const Environment& env) {
    return resolve(identifier, env, "XDG_CONFIG_HOME", ".config", "configuration");
}

Result<std::filesystem::path> cache_dir(std::string_view identifier, const Environment& env) {
    return resolve(identifier, env, "XDG_CACHE_HOME", ".cache", "cache");
}

std::optional<std::filesystem::path> download_dir(
    const Environment& env, const std::optional<std::filesystem::path>& desktop_download_dir,
    const std::function<bool(const std::filesystem::path&)>& is_folder) {
    std::vector<std::optional<std::filesystem::path>> candidates = {
        absolute_value(env, "XDG_DOWNLOAD_DIR"), desktop_download_dir, absolute_value(env, "HOME")};
    for (const auto& candidate : candidates) {
        // desktop_download_dir does not pass through absolute_value, so this test is what keeps a
        // relative value out.
        if (!candidate || !candidate->is_absolute()) continue;
        std::filesystem::path folder = candidate->lexically_normal();
        // A trailing slash leaves an empty filename: "/home/u/" becomes "/home/u", while "/" stays
        // as it is.
        if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
        // The first candidate that is_folder accepts wins, in the order XDG_DOWNLOAD_DIR, desktop
        // folder, HOME.
        if (is_folder(folder)) return folder;
    }
    return std::nullopt;
}

Result<std::filesystem::path> data_dir(std::string_view identifier, const Environment& env) {
    return resolve(identifier, env, "XDG_DATA_HOME", ".local/share", "data");
}

bool is_private_folder(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat does not follow links, so a symlink is never counted as a private folder.
    if (::lstat(folder.c_str(), &info) != 0) return false;
    // Private means a directory, owned by the effective user, with no group or other permission
    // bits set.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool make_private_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    // Errors are ignored here; the lstat checks below decide the result, so an existing folder
    // also passes.
    std::filesystem::create_directories(folder, ignored);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return false;
    }
    // The mode is changed to 0700 only when group or other bits are set; the result is false if
    // that chmod fails.
    return (info.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace quillaret::platform::paths
