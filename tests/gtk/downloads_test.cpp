// Downloads from real web views: the hook is asked, and the file lands where it says, once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;
using platform::WebviewConfig;

// ---------------------------------------------------------------------------------------------
// Hooks

TEST(GtkHooks, DownloadsAreRequestedAndFinishOnce) {
    Harness harness;
    HttpServer server({
        {"/file.txt", {200, "text/plain", "hallo download", {{"Content-Disposition", "attachment; filename=\"bericht.txt\""}}}},
        {"/refuse.txt", {200, "text/plain", "nein", {{"Content-Disposition", "attachment; filename=\"nein.txt\""}}}},
    });
    harness.pages.add("/downloads.html", page("<script>report('ready', 1);</script>"));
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
                if (request->url.find("refuse") != std::string::npos) return false;
                request->destination = staging / "staged-bericht.txt";
                return true;
            }
            finished.push_back(std::get<platform::DownloadFinished>(event));
            return true;
        };
        ASSERT_TRUE(b.add_webview("main", content));
        ASSERT_TRUE(h.wait_report("ready"));
        DownloadWatch downloads;
        ASSERT_TRUE(downloads.watch(h, "content"));
        ASSERT_TRUE(b.eval("content", "location.href = '" + server.url("/file.txt") + "'"));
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
    EXPECT_EQ(requested[1].destination.filename(), "nein.txt");
    EXPECT_FALSE(std::filesystem::exists(requested[1].destination.parent_path()))
        << "the private folder proposed for a refused download is removed";
    ASSERT_EQ(finished.size(), 1u) << "once for the download that went ahead, never for the refused one";
    EXPECT_EQ(finished[0].url, server.url("/file.txt"));
    EXPECT_TRUE(finished[0].success);
    ASSERT_TRUE(finished[0].path);
    EXPECT_EQ(*finished[0].path, staging / "staged-bericht.txt");
    std::ifstream file(staging / "staged-bericht.txt");
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "hallo download");
    EXPECT_FALSE(std::filesystem::exists(staging / "nein.txt"));
    std::filesystem::remove_all(staging);
}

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
    EXPECT_EQ(folder.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_EQ(requested->destination.filename().string().find('/'), std::string::npos);
    EXPECT_NE(requested->destination.filename(), "..");
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(finished && finished->success && finished->path);
    EXPECT_EQ(*finished->path, requested->destination);
    EXPECT_TRUE(std::filesystem::exists(requested->destination));
    std::filesystem::remove_all(folder);
}
