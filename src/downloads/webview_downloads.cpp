#include "downloads/webview_downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <variant>

#include "downloads/download_tracker.hpp"
#include "downloads/filename.hpp"
#include "downloads/save_file.hpp"
#include "downloads/save_handover.hpp"
#include "platform/log.hpp"
#include "platform/posix_io.hpp"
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

// The staged file, written by the web view with the user's default permissions, becomes this
// user's alone (0600) before it waits for the user's answer. Only an existing regular file is
// changed; nothing is created.
void restrict_to_user(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600) {
        ::fchmod(fd, 0600);
    }
    ::close(fd);
}

// One answer of the save dialog for a staged file; the reason when the place could not be
// written.
std::optional<std::string> take_staged_answer(const std::filesystem::path& source, const std::string& file_name,
                                              SaveDialogAnswer answer, bool failed_before) {
    const std::string name = log::page_text(file_name);
    switch (answer.kind) {
        case SaveDialogAnswer::Kind::closed:
            // No panel can be shown any more: the staged file stays, as after a failed save.
            return std::nullopt;
        case SaveDialogAnswer::Kind::cancelled:
            log::out("[desktop][download] Save dialog cancelled for " + name);
            // Cancelled at once, the download is given up. Cancelled after a place that could not
            // be written, it stays in the staging folder: the user wanted it, and nothing of
            // theirs is lost.
            if (!failed_before) remove_quietly(source);
            return std::nullopt;
        case SaveDialogAnswer::Kind::chosen: break;
    }
    std::string reason;
    if (auto destination = local_destination(answer.destination); !destination) {
        // A place the dialog can name only by a URL.
        reason = not_a_local_path;
    } else if (std::error_code error = save_staged_file(source, *destination)) {
        reason = error.message();
    } else {
        log::out("[desktop][download] Saved " + name);
        return std::nullopt;
    }
    // The staged file stays where it was until a later place takes it.
    log::err("[desktop][download] Failed saving " + name + ": " + reason);
    return reason;
}

bool on_requested(const platform::App& app, platform::DownloadRequested& request) {
    const std::string& url = request.url;
    const std::string source_log = url::redact_url_str(url);

    const std::optional<std::string> suggested = last_component(request.destination);
    const std::string file_name =
        fit_filename(sanitize_filename(suggested ? *suggested : fallback_filename_from_url(url)));

    const std::filesystem::path staging = staging_folder(app);
    if (std::error_code made = make_staging_folder(staging)) {
        log::err("[desktop][download] Failed creating staging dir: " + made.message());
        return false;
    }

    const std::uint64_t sequence = DOWNLOAD_SEQ.fetch_add(1);
    const std::filesystem::path staged =
        staging / staged_file_name(milliseconds_since_1970(), sequence, file_name);

    log::out("[desktop][download] Requested source=" + source_log + " filename=" + log::page_text(file_name));
    request.destination = staged;

    auto pending = app.state<DownloadTracker>().pending.lock();
    if (!pending.broken()) pending->insert_or_assign(staged, file_name);
    return true;
}

bool on_finished(const platform::App& app, const platform::DownloadFinished& finished) {
    const std::string& url = finished.url;
    const std::string source_log = url::redact_url_str(url);

    // Paired by the path the file was written to: a download that ended before it had one takes
    // no other download's entry.
    std::optional<std::string> proposed;
    if (finished.path) {
        auto pending = app.state<DownloadTracker>().pending.lock();
        if (!pending.broken()) {
            if (auto found = pending->find(*finished.path); found != pending->end()) {
                proposed = std::move(found->second);
                pending->erase(found);
            }
        }
    }

    const std::optional<std::filesystem::path>& source = finished.path;
    std::string file_name;
    if (proposed) {
        file_name = *proposed;
    } else if (std::optional<std::string> last = source ? last_component(*source) : std::nullopt) {
        file_name = fit_filename(sanitize_filename(*last));
    } else {
        file_name = fit_filename(fallback_filename_from_url(url));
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
    if (proposed) restrict_to_user(*source);
    // The window whose page started the download may be gone by now (a child window closed
    // while the file arrived): the dialog opens over the main window instead.
    const bool asked = ask_save_destination(
        app, window_or_main(app, finished.window), file_name,
        [source = *source, file_name](SaveDialogAnswer answer, bool failed_before) {
            return take_staged_answer(source, file_name, std::move(answer), failed_before);
        });
    if (!asked) {
        // Too many dialogs wait over this window already: a page cannot pile them up.
        log::err("[desktop][download] Refused " + log::page_text(file_name) + ": too many save dialogs waiting");
        remove_quietly(*source);
    }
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

// ---- the staging folder

std::filesystem::path staging_folder(const platform::App& app) {
    auto& backend = app.backend();
    auto cache = backend.app_cache_dir();
    const std::filesystem::path root = cache ? *cache : backend.temp_dir();
    return root / "pending-downloads";
}

std::error_code make_staging_folder(const std::filesystem::path& folder) {
    std::error_code made;
    std::filesystem::create_directories(folder.parent_path(), made);
    if (made) return made;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return platform::errno_code();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return platform::errno_code();
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (info.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return platform::errno_code();
    return {};
}

std::string staged_file_name(std::uint64_t milliseconds, std::uint64_t sequence, std::string_view file_name) {
    return std::to_string(milliseconds) + "-" + std::to_string(sequence) + "-" +
           fit_filename(file_name, staged_name_bytes);
}

}  // namespace quillaret::downloads
