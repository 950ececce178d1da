// Downloads that a web view carries out itself. The web view writes each file into the staging
// folder "pending-downloads" under the application's cache folder; once the download has
// finished the user picks the place in the save dialog and the staged file is moved there, or
// deleted when the download failed or the user cancelled. No page or frame ever chooses where
// a file lands.
//
// The staging folder and the files in it are this user's alone (0700 and 0600). A staged file is
// removed only when its own download fails, is cancelled or has been saved: one that an earlier
// run left behind (its save dialog still open when that run ended), that another instance
// sharing the cache folder is still waiting to save, or whose save failed before the user
// cancelled, stays where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"

namespace quillaret::downloads {

// The download hook of a web view (the content web view and every child window): a clone of
// the application handle and forward_download_event.
platform::DownloadHook make_download_hook(platform::App app);

// Passes the event to handle_download_event and returns its answer unchanged.
bool forward_download_event(const platform::App& app, platform::DownloadEvent& event);

// Requested: stages the download (true) or refuses it when the staging folder cannot be made
// (false). Finished: deletes the staged file of a failed download, or asks the save dialog where
// to put a finished one; always true. Runs on the main thread and never waits for the user.
// A place that cannot be written is logged, the user is told and asked again; a cancel then
// leaves the staged file where it is, whereas a cancel of the first panel deletes it.
bool handle_download_event(const platform::App& app, platform::DownloadEvent& event);

// ---- the staging folder

// root/"pending-downloads", the root being the application's cache folder, else the system's
// temporary folder.
std::filesystem::path staging_folder(const platform::App& app);

// Creates `folder` (and missing parents) and makes it private (0700). Fails when it cannot be
// made, or is anything but a folder of this user's (a file, a link, another user's folder).
std::error_code make_staging_folder(const std::filesystem::path& folder);

// The longest part of a staged file's name taken from the proposed name: with the time and the
// counter in front, and the web view's own suffix for a file being written behind, the whole
// name stays far below what a file system takes.
inline constexpr std::size_t staged_name_bytes = 100;

// "{milliseconds}-{sequence}-{name}", the name cut to staged_name_bytes (keeping its extension).
std::string staged_file_name(std::uint64_t milliseconds, std::uint64_t sequence, std::string_view file_name);

}  // namespace quillaret::downloads
