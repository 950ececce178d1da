// Downloads that a web view carries out itself. The web view writes each file into the staging
// folder "pending-downloads" under the application's cache folder; once the download has
// finished the user picks the place in the save dialog and the staged file is moved there, or
// deleted when the download failed or the user cancelled. No page or frame ever chooses where
// a file lands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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
bool handle_download_event(const platform::App& app, platform::DownloadEvent& event);

// The save dialog's answer for one staged file, on the dialog's own thread.
void finish_staged_download(const std::filesystem::path& source, const std::string& file_name,
                            std::optional<std::filesystem::path> choice);

}  // namespace quillaret::downloads
