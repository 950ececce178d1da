// Downloads from real web views: the hook is asked, and the file lands where it says, once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/gtk/owned.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;
using platform::WebviewConfig;
using platform::gtk::Owned;
using platform::gtk::take;

// ---------------------------------------------------------------------------------------------
// Hooks

TEST(GtkHooks, DownloadsAreRequestedAndFinishOnce) {
    // One hook is told both events: DownloadRequested, where false refuses and destination picks
    // the path, and DownloadFinished.
    Harness harness;
    // Both responses carry "attachment" in Content-Disposition, which the test relies on to start
    // a download on navigation.
    HttpServer server({
        {"/file.txt", {200, "text/plain", "hallo download", {{"Content-Disposition", "attachment; filename=\"bericht.txt\""}}}},
        {"/refuse.txt", {200, "text/plain", "nein", {{"Content-Disposition", "attachment; filename=\"nein.txt\""}}}},
    });
    harness.pages.add("/downloads.html", page("<script>report('ready', 1);</script>"));
    // A staging folder per process id, removed at the end.
    std::filesystem::path staging = std::filesystem::temp_directory_path() / ("gtk-downloads-" + std::to_string(getpid()));
    std::filesystem::create_directories(staging);
    std::mutex mutex;
    std::vector<platform::DownloadRequested> requested;
    std::vector<platform::DownloadFinished> finished;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Downloads", true)));
        WebviewConfig content = webview("content", "downloads.html", {0, 0}, {800, 500});
        content.on_download = [&](platform::DownloadEvent& event) {
            EXPECT_TRUE(b.is_main_thread());
            std::lock_guard lock(mutex);
            if (auto* request = std::get_if<platform::DownloadRequested>(&event)) {
                requested.push_back(*request);
                // The second URL contains "refuse" and is turned down here, before any destination
                // is set.
                if (request->url.find("refuse") != std::string::npos) return false;
                request->destination = staging / "staged-bericht.txt";
                return true;
            }
            finished.push_back(std::get<platform::DownloadFinished>(event));
            return true;
        };
        ASSERT_TRUE(b.add_webview("main", content));
        ASSERT_TRUE(h.wait_report("ready"));
        // DownloadWatch counts what WebKit itself reports, apart from the hook.
        DownloadWatch downloads;
        ASSERT_TRUE(downloads.watch(h, "content"));
        ASSERT_TRUE(b.eval("content", "location.href = '" + server.url("/file.txt") + "'"));
        // The first download is waited for before the second starts, so requested keeps the order
        // the checks below use.
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return !finished.empty();
        }, 20s));
        ASSERT_TRUE(b.eval("content", "location.href = '" + server.url("/refuse.txt") + "'"));
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return requested.size() == 2;
        }));
        // Both downloads have ended as far as WebKit is concerned: whatever the hook would be
        // told about them, it has been told.
        EXPECT_TRUE(Harness::wait_until([&] { return downloads.ended() == 2; }, 20s))
            << downloads.started() << " started, " << downloads.ended() << " ended";
        EXPECT_EQ(downloads.started(), 2);
    });
    std::lock_guard lock(mutex);
    ASSERT_EQ(requested.size(), 2u);
    EXPECT_EQ(requested[0].url, server.url("/file.txt"));
    EXPECT_EQ(requested[1].url, server.url("/refuse.txt"));
    // Even a refused request was proposed a path named from Content-Disposition. The folder of
    // that path must be gone afterwards, as 600 checks.
    EXPECT_EQ(requested[1].destination.filename(), "nein.txt");
    EXPECT_FALSE(std::filesystem::exists(requested[1].destination.parent_path()))
        << "the private folder proposed for a refused download is removed";
    // Exactly one finish: the refused download must not be reported as finished.
    ASSERT_EQ(finished.size(), 1u) << "once for the download that went ahead, never for the refused one";
    EXPECT_EQ(finished[0].url, server.url("/file.txt"));
    EXPECT_TRUE(finished[0].success);
    ASSERT_TRUE(finished[0].path);
    EXPECT_EQ(*finished[0].path, staging / "staged-bericht.txt");
    // The finish names "main", the window holding the web view that started the download.
    EXPECT_EQ(finished[0].window, "main") << "the window whose page started it";
    std::ifstream file(staging / "staged-bericht.txt");
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "hallo download");
    EXPECT_FALSE(std::filesystem::exists(staging / "nein.txt"));
    std::filesystem::remove_all(staging);
}

// The server proposes "../../evil.txt". The hook keeps the proposed path, so the checks see
// exactly what was proposed.
TEST(GtkHooks, ProposedDownloadPathLiesInAPrivateFolder) {
    Harness harness;
    HttpServer server({
        {"/file.txt", {200, "text/plain", "privat", {{"Content-Disposition", "attachment; filename=\"../../evil.txt\""}}}},
    });
    harness.pages.add("/downloads.html", page("<script>report('ready', 1);</script>"));
    std::mutex mutex;
    std::optional<platform::DownloadRequested> requested;
    std::optional<platform::DownloadFinished> finished;
    harness.run([&](Harness& h) {
        auto& b = *h.backend;
        ASSERT_TRUE(b.create_window(main_window("Downloads", true)));
        WebviewConfig content = webview("content", "downloads.html", {0, 0}, {800, 500});
        content.on_download = [&](platform::DownloadEvent& event) {
            std::lock_guard lock(mutex);
            if (auto* request = std::get_if<platform::DownloadRequested>(&event)) {
                requested = *request;
            } else {
                finished = std::get<platform::DownloadFinished>(event);
            }
            return true;  // the proposed path stands
        };
        ASSERT_TRUE(b.add_webview("main", content));
        ASSERT_TRUE(h.wait_report("ready"));
        DownloadWatch downloads;
        ASSERT_TRUE(downloads.watch(h, "content"));
        ASSERT_TRUE(b.eval("content", "location.href = '" + server.url("/file.txt") + "'"));
        ASSERT_TRUE(Harness::wait_until([&] {
            std::lock_guard lock(mutex);
            return finished.has_value();
        }, 20s));
    });
    std::lock_guard lock(mutex);
    ASSERT_TRUE(requested);
    std::filesystem::path folder = requested->destination.parent_path();
    // The proposed folder lies directly in the temp directory.
    EXPECT_EQ(folder.parent_path(), std::filesystem::temp_directory_path());
    // The file name holds no "/" and is not "..", so the "../../" of the header cannot lead out of
    // the folder.
    EXPECT_EQ(requested->destination.filename().string().find('/'), std::string::npos);
    EXPECT_NE(requested->destination.filename(), "..");
    struct stat info {};
    // lstat rather than stat, so the mode checked is that of the folder entry itself, not of
    // anything a link would point to.
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    // Only the owner may read, write or enter the folder (0700).
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(finished && finished->success && finished->path);
    // The file finished where it was proposed to go.
    EXPECT_EQ(*finished->path, requested->destination);
    EXPECT_TRUE(std::filesystem::exists(requested->destination));
    std::filesystem::remove_all(folder);
}

// ---------------------------------------------------------------------------------------------
// A download that outlives its backend

namespace {

// Holds a response on the server until the test lets it go.
class Gate {
public:
    // On the server's thread: the test's thread may be waiting for this in iterate_until().
    void pass() {
        // Runs on the server's thread. It marks the gate reached and wakes the loop the test may
        // be iterating, then blocks until open() is called.
        std::unique_lock lock(m_mutex);
        m_reached = true;
        wake_main_loop();
        // The predicate form also returns at once when open() came first, and it does not end
        // early on a spurious wake.
        m_changed.wait(lock, [&] { return m_open; });
    }
    bool reached() {
        std::lock_guard lock(m_mutex);
        return m_reached;
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        // Lets every thread blocked in pass() go on.
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_open = false;
};

// What WebKit itself reports of a context's downloads.
struct Seen {
    // Counted from the context's own signals, apart from the backend.
    int started = 0;
    int failed = 0;
    int ended = 0;
};

}  // namespace

// The web context and its downloads may stay when the backend that watched them goes. A download
// it saw start whose destination is decided only after it is gone is written nowhere: not where
// WebKit would put it by itself either.
TEST(GtkHooks, ADownloadWhoseBackendIsGoneIsWrittenNowhere) {
    // The process id in the file name keeps another run's leftover file from counting as this
    // one's.
    const std::string name = "verwaist-" + std::to_string(getpid()) + ".bin";
    // Shared by the server's callback and the OpenOnExit guard, so the gate outlives whichever of
    // them ends last.
    auto gate = std::make_shared<Gate>();
    HttpServer::Response orphan{200, "application/octet-stream", "niemand",
                                {{"Content-Disposition", "attachment; filename=\"" + name + "\""}}};
    // The server's thread stops in pass() before sending the response head, so the download has
    // started but nothing in it is decided yet.
    orphan.before_head = [gate] { gate->pass(); };
    HttpServer server({{"/orphan.bin", orphan}});
    // Whatever happens, the server's thread is let go before the server is stopped.
    struct OpenOnExit {
        std::shared_ptr<Gate> gate;
        ~OpenOnExit() { gate->open(); }
    } open_on_exit{gate};

    // The harness's backend starts GTK. The backend under test is one of its own, watching a
    // context of its own that the test keeps.
    Harness harness;
    // An empty run, used only so that the harness starts GTK.
    harness.run([](Harness&) {});
    Owned<WebKitWebContext> context = take(webkit_web_context_new_ephemeral());
    auto backend = std::make_unique<platform::gtk::GtkBackend>();
    // The backend under test watches this context, which the test keeps past the backend's end.
    platform::gtk::watch_downloads(context.get(), *backend);
    Seen seen;
    // The unary + makes each captureless lambda a plain function pointer for G_CALLBACK. Each
    // started download gets failed and finished handlers that share the same Seen.
    g_signal_connect(context.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                         ++static_cast<Seen*>(data)->started;
                         g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer inner) {
                                              ++static_cast<Seen*>(inner)->failed;
                                          }),
                                          data);
                         g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer inner) {
                                              ++static_cast<Seen*>(inner)->ended;
                                          }),
                                          data);
                     }),
                     &seen);
    Owned<WebKitDownload> download =
        take(webkit_web_context_download_uri(context.get(), server.url("/orphan.bin").c_str()));
    // Waits until WebKit reports the start and the server is held at the gate, so the backend goes
    // while the download is still undecided.
    ASSERT_TRUE(iterate_until([&] { return seen.started == 1 && gate->reached(); }, 20s));

    // The backend is destroyed before the gate opens the response.
    backend.reset();
    gate->open();
    EXPECT_TRUE(iterate_until([&] { return seen.ended == 1; }, 20s)) << seen.ended << " ended";
    // Expects the download to be reported both failed and ended, with nothing written.
    EXPECT_EQ(seen.failed, 1) << "refused, not written";
    // Checks the user's download folder and home, where WebKit might otherwise write; either may
    // be null and is then skipped.
    for (const char* folder : {g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir()}) {
        if (folder == nullptr) continue;
        const std::filesystem::path written = std::filesystem::path(folder) / name;
        EXPECT_FALSE(std::filesystem::exists(written)) << written;
        std::error_code ignored;
        std::filesystem::remove(written, ignored);  // this test's own download, had it landed
    }
    // seen is destroyed before context, so the handlers that point at it are removed first.
    g_signal_handlers_disconnect_by_data(context.get(), &seen);
}
