// The per-user folders after the XDG Base Directory rules. Pure: the environment is passed in,
// so that both backends and their tests share one reading of the rules.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace quillaret::platform::paths {

// Looks up one environment variable; none when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
Environment process_environment();

// $XDG_CONFIG_HOME/<identifier>, else $HOME/.config/<identifier>.
Result<std::filesystem::path> config_dir(std::string_view identifier, const Environment& env);
// $XDG_CACHE_HOME/<identifier>, else $HOME/.cache/<identifier>.
Result<std::filesystem::path> cache_dir(std::string_view identifier, const Environment& env);
// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>.
Result<std::filesystem::path> data_dir(std::string_view identifier, const Environment& env);

// The folder a save panel opens in: $XDG_DOWNLOAD_DIR, else `desktop_download_dir` (the
// download folder of the desktop's user-dirs settings), else $HOME; the first of them that is an
// absolute path of an existing folder (`is_folder`). None when none is: the panel then opens
// where it likes, which is never the program's working folder by choice.
std::optional<std::filesystem::path> download_dir(
    const Environment& env, const std::optional<std::filesystem::path>& desktop_download_dir,
    const std::function<bool(const std::filesystem::path&)>& is_folder);

// The identifier must name one folder: not empty, not "." or "..", no slash, no NUL.
bool is_valid_identifier(std::string_view identifier);

// A folder (not a link to one) of this user's that no one else may enter.
bool is_private_folder(const std::filesystem::path& folder);

// Creates `folder` (and any missing parents) and makes it the user's alone (mode 0700). False
// when it is not a folder of this user's, or cannot be made private.
bool make_private_folder(const std::filesystem::path& folder);

}  // namespace quillaret::platform::paths
