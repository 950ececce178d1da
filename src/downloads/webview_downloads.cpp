#include "downloads/webview_downloads.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <variant>

#include "downloads/download_tracker.hpp"
#include "downloads/filename.hpp"
#include "downloads/save_file.hpp"
#include "platform/log.hpp"
#include "platform/text/text.hpp"
#include "platform/url/redact.hpp"

namespace quillaret::downloads {

namespace {

// The last component of a path, when it has one that is valid UTF-8.
std::optional<std::string> last_component(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::uint64_t milliseconds_since_1970() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

bool on_requested(const platform::App& app, platform::DownloadRequested& request) {
    const std::string& url = request.url;
    const std::string source_log = url::redact_url_str(url);

    const std::optional<std::string> suggested = last_component(request.destination);
    const std::string file_name =
        sanitize_filename(suggested ? *suggested : fallback_filename_from_url(url));

    auto& backend = app.backend();
    auto cache = backend.app_cache_dir();
    const std::filesystem::path root = cache ? *cache : backend.temp_dir();
    const std::filesystem::path staging = root / "pending-downloads";
    std::error_code made;
    std::filesystem::create_directories(staging, made);
    if (made) {
        log::err("[desktop][download] Failed creating staging dir: " + made.message());
        return false;
    }

    const std::uint64_t sequence = DOWNLOAD_SEQ.fetch_add(1);
    const std::filesystem::path staged =
        staging / (std::to_string(milliseconds_since_1970()) + "-" + std::to_string(sequence) + "-" + file_name);

    log::out("[desktop][download] Requested source=" + source_log + " filename=" + log::page_text(file_name));
    request.destination = staged;

    auto pending = app.state<DownloadTracker>().pending.lock();
    if (!pending.broken()) (*pending)[url].push_back(StagedDownload{staged, file_name});
    return true;
}

bool on_finished(const platform::App& app, const platform::DownloadFinished& finished) {
    const std::string& url = finished.url;
    const std::string source_log = url::redact_url_str(url);

    std::optional<StagedDownload> entry;
    {
        auto pending = app.state<DownloadTracker>().pending.lock();
        if (!pending.broken()) {
            auto found = pending->find(url);
            if (found != pending->end() && !found->second.empty()) {
                entry = std::move(found->second.front());
                found->second.pop_front();
                if (found->second.empty()) pending->erase(found);
            }
        }
    }

    std::optional<std::filesystem::path> source = entry ? std::optional(entry->staged_path) : finished.path;
    std::string file_name;
    if (entry) {
        file_name = entry->file_name;
    } else if (std::optional<std::string> last = source ? last_component(*source) : std::nullopt) {
        file_name = sanitize_filename(*last);
    } else {
        file_name = fallback_filename_from_url(url);
    }

    if (!finished.success) {
        log::err("[desktop][download] Failed source=" + source_log);
        if (source) remove_quietly(*source);
        return true;
    }
    if (!source) {
        log::err("[desktop][download] Finished without file path source=" + source_log);
        return true;
    }
    app.backend().show_save_dialog(
        file_name, [source = *source, file_name](std::optional<std::filesystem::path> choice) {
            finish_staged_download(source, file_name, std::move(choice));
        });
    return true;
}

}  // namespace

platform::DownloadHook make_download_hook(platform::App app) {
    return [app = std::move(app)](platform::DownloadEvent& event) {
        return forward_download_event(app, event);
    };
}

bool forward_download_event(const platform::App& app, platform::DownloadEvent& event) {
    return handle_download_event(app, event);
}

bool handle_download_event(const platform::App& app, platform::DownloadEvent& event) {
    if (auto* requested = std::get_if<platform::DownloadRequested>(&event)) {
        return on_requested(app, *requested);
    }
    return on_finished(app, std::get<platform::DownloadFinished>(event));
}

void finish_staged_download(const std::filesystem::path& source, const std::string& file_name,
                            std::optional<std::filesystem::path> choice) {
    if (!choice) {
        log::out("[desktop][download] Save dialog cancelled for " + log::page_text(file_name));
        remove_quietly(source);
        return;
    }
    if (std::error_code error = move_staged_file(source, *choice)) {
        log::err("[desktop][download] Failed saving " + log::page_text(file_name) + ": " + error.message());
        return;
    }
    log::out("[desktop][download] Saved " + log::page_text(file_name));
}

}  // namespace quillaret::downloads
