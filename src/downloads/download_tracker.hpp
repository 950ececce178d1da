// The state that links the start of a web-view download to its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string>

#include "platform/guarded.hpp"

namespace quillaret::downloads {

// One staged web-view download.
struct StagedDownload {
    std::filesystem::path staged_path;  // where the web view writes the file
    std::string file_name;              // the sanitized name proposed in the save dialog
};

// Full source URL text of a download -> its staged downloads, first requested first.
struct DownloadTracker {
    platform::Guarded<std::map<std::string, std::deque<StagedDownload>>> pending;
};

// Taken once per staged download; the first value is 1.
inline std::atomic<std::uint64_t> DOWNLOAD_SEQ{1};

}  // namespace quillaret::downloads
