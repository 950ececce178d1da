// Downloads: every download of the web context goes to the download hook of the view that
// started it, which may move its destination or refuse it; webview_policy.hpp says where a
// download may be written.
#include "platform/boundary.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/owned.hpp"
#include "platform/gtk/weak_backend.hpp"
#include "platform/gtk/webview_parts.hpp"

namespace quillaret::platform::gtk {

namespace {

// What the backend knows of one download. The download may outlive the backend (the engine keeps
// a download and its web context while they are in use): a download whose backend is gone is
// neither written nor reported. It may outlive the view that started it, and its window: the
// view's hook and its window's label travel with it, so that its end is still reported.
struct DownloadRecord {
    explicit DownloadRecord(GtkBackend& watcher) : backend(watcher) {}

    WeakBackend backend;  // the backend that saw the download start
    std::string url;
    DownloadHook hook;    // of the view that started it; none: not one of ours, or it has none
    std::string window;   // the label of that view's window
    std::optional<std::filesystem::path> destination;
    std::optional<std::filesystem::path> private_folder;  // made for the proposed path
    bool refused = false;
    bool reported = false;
};

// The path WebKit wrote the download to, as it reports it; the destination it was given when
// it reports none.
std::optional<std::filesystem::path> written_path(WebKitDownload* download, const DownloadRecord& record) {
    if (const char* uri = webkit_download_get_destination(download)) {
        if (Owned<char> path = take(g_filename_from_uri(uri, nullptr, nullptr))) {
            return std::filesystem::path(path.get());
        }
    }
    return record.destination;
}

void report_finished(WebKitDownload* download, DownloadRecord& record, bool success) {
    if (record.refused || record.reported || !record.hook) return;
    record.reported = true;
    if (record.backend.get() == nullptr) return;
    DownloadHook hook = record.hook;
    // A download that ended before it had a destination reports no path, so that it can never
    // be taken for another download of the same address.
    std::optional<std::filesystem::path> path;
    if (record.destination) path = written_path(download, record);
    DownloadEvent event = DownloadFinished{record.url, std::move(path), success, record.window};
    hook(event);
}

void remove_private_folder(DownloadRecord& record) {
    if (!record.private_folder) return;
    std::error_code ignored;
    std::filesystem::remove(*record.private_folder, ignored);
    record.private_folder.reset();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto& record = *static_cast<DownloadRecord*>(data);
    GtkBackend* backend = record.backend.get();
    DownloadHook hook = backend != nullptr ? record.hook : DownloadHook{};
    if (!hook) {
        // No hook (or no web view of ours behind the download, or no backend any more): the
        // file would land wherever the web view likes, a place nobody chose. It is not written
        // at all.
        record.refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    // The proposal lies in a folder of its own that only this user can enter, so that no other
    // process can prepare the path before the file is written there.
    std::filesystem::path folder = backend->temp_dir();
    std::string pattern = (folder / "quillaret-download-XXXXXX").string();
    const std::string name = safe_file_name(suggested != nullptr ? suggested : "");
    std::filesystem::path proposed;
    if (char* made = g_mkdtemp_full(pattern.data(), 0700); made != nullptr) {
        record.private_folder = std::filesystem::path(made);
        proposed = *record.private_folder / name;
    } else {
        proposed = folder / name;
    }
    DownloadEvent event = DownloadRequested{record.url, proposed};
    DownloadAnswer answer;
    answer.allowed = hook(event);
    answer.destination = std::get<DownloadRequested>(event).destination;
    answer.private_folder = record.private_folder;
    const DownloadVerdict verdict = decide_download_destination(answer);
    if (!verdict.keep_private_folder) remove_private_folder(record);
    Owned<char> destination_uri =
        take(verdict.outcome == DownloadOutcome::write ? g_filename_to_uri(answer.destination.c_str(), nullptr, nullptr)
                                                       : nullptr);
    if (destination_uri == nullptr) {
        // Refused, or a destination the web view cannot write to: the download stops here, and
        // the folder made for the proposal (still empty) goes with it.
        remove_private_folder(record);
        record.refused = verdict.outcome == DownloadOutcome::refused;
        if (!record.refused) record.destination = answer.destination;
        webkit_download_cancel(download);
        return TRUE;
    }
    record.destination = answer.destination;
    webkit_download_set_destination(download, destination_uri.get());
    return TRUE;
}

// The entry from WebKit. A hook that throws has not chosen a destination: nothing is written.
gboolean on_decide_destination_guarded(WebKitDownload* download, gchar* suggested, gpointer data) {
    if (!guard_boundary("download", "a download's destination",
                        [&] { on_decide_destination(download, suggested, data); })) {
        auto& record = *static_cast<DownloadRecord*>(data);
        remove_private_folder(record);
        record.refused = true;
        webkit_download_cancel(download);
    }
    return TRUE;
}

// The entries from WebKit for a download's end. A hook that throws has been told; the download
// is reported once all the same.
void on_download_failed(WebKitDownload* download, GError*, gpointer data) {
    guard_boundary("download", "a failed download",
                   [&] { report_finished(download, *static_cast<DownloadRecord*>(data), false); });
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    guard_boundary("download", "a finished download",
                   [&] { report_finished(download, *static_cast<DownloadRecord*>(data), true); });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* backend = &GtkBackend::of_lifetime(data);
    auto* record = new DownloadRecord(*backend);
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    record->url = uri != nullptr ? uri : "";
    if (WebKitWebView* view = webkit_download_get_web_view(download)) {
        if (WebviewRecord* owner = backend->find_webview(view)) {
            record->hook = owner->on_download;
            record->window = owner->window_label;
        }
    }
    g_object_set_data_full(G_OBJECT(download), "quillaret-download", record,
                           [](gpointer held) { delete static_cast<DownloadRecord*>(held); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination_guarded), record);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), record);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), record);
}

}  // namespace

void watch_downloads(WebKitWebContext* context, GtkBackend& backend) {
    g_signal_connect_object(context, "download-started", G_CALLBACK(on_download_started),
                            backend.lifetime(), GConnectFlags(0));
}

}  // namespace quillaret::platform::gtk
