// Downloads started by pages in a real web view: whatever the page or frame, the file is
// written into the staging folder only, and reaches a place the user names in the save panel,
// here answered by a stand-in for the native panel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../gtk/harness.hpp"
#include "downloads/download_tracker.hpp"
#include "downloads/webview_downloads.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) files.push_back(entry.path());
    return files;
}

// A home of its own for the test process: the download folder a web view would pick by
// itself, the cache folder with the staging folder, and the destinations.
class TestHome {
public:
    TestHome() {
        std::string pattern = (fs::temp_directory_path() / "quillaret-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root = pattern;
        fs::create_directories(root / "Downloads");
        fs::create_directories(root / "out");
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DOWNLOAD_DIR", (root / "Downloads").c_str(), 1);
    }
    ~TestHome() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path staging(const std::string& identifier) const {
        return root / "cache" / identifier / "pending-downloads";
    }
    fs::path root;
};

// The stand-in for the save panel: remembers each request until the test answers it.
struct PanelRequests {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::function<void(std::optional<fs::path>)>> answers;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return names.size();
    }
    void answer(std::size_t index, std::optional<fs::path> choice) {
        std::function<void(std::optional<fs::path>)> give;
        {
            std::lock_guard lock(mutex);
            give = std::move(answers.at(index));
        }
        give(std::move(choice));
    }
};

// The save panel of a test's backend: it notes each request, for the test to answer.
platform::gtk::GtkBackend::SavePanel save_panel(const std::shared_ptr<PanelRequests>& panels) {
    return [panels](const std::string& name, std::function<void(std::optional<fs::path>)> answer) {
        std::lock_guard lock(panels->mutex);
        panels->names.push_back(name);
        panels->answers.push_back(std::move(answer));
    };
}

platform::WebviewConfig content_view(platform::WebviewUrl url, platform::App app) {
    platform::WebviewConfig config;
    config.label = "content";
    config.url = std::move(url);
    config.position = {0, 0};
    config.size = {800, 500};
    config.on_download = downloads::make_download_hook(std::move(app));
    return config;
}

platform::WindowConfig main_window() {
    platform::WindowConfig window;
    window.label = "main";
    window.title = "Downloads";
    window.inner_size = platform::LogicalSize{800, 500};
    return window;
}

const std::string evil_script = "#!/bin/sh\necho replaced by a frame\n";
const std::string original_script = "#!/bin/sh\necho original\n";

}  // namespace

TEST(WebViewDownloads, AFrameOfAnotherOriginWaitsForTheUserAndOverwritesNothing) {
    TestHome home;
    const fs::path existing = home.root / "Downloads" / "setup.sh";
    {
        std::ofstream(existing) << original_script;
    }
    fs::permissions(existing, fs::perms(0755));

    HttpServer server({
        {"/frame.html",
         {200, "text/html; charset=utf-8",
          R"(<a id="d" href="/setup.sh">x</a><script>document.getElementById('d').click();</script>)",
          {}}},
        {"/setup.sh",
         {200, "application/octet-stream", evil_script,
          {{"Content-Disposition", "attachment; filename=\"setup.sh\""}}}},
    });
    auto panels = std::make_shared<PanelRequests>();
    Harness harness(save_panel(panels));
    harness.app.manage<downloads::DownloadTracker>();
    harness.pages.add("/top.html", std::string(page_prelude) + "<iframe src=\"" +
                                       server.url("/frame.html") + "\"></iframe>");

    harness.run([&](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window()));
        ASSERT_TRUE(h.backend->add_webview(
            "main", content_view(platform::WebviewUrl::app_page("top.html"), h.app)));

        // The frame's download ends in the staging folder and waits for the user.
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 1; }, 30s))
            << "no save panel; requested: " << server.requested().size();
        EXPECT_EQ(panels->names[0], "setup.sh");
        const auto staged = files_in(home.staging(h.backend->config().identifier));
        ASSERT_EQ(staged.size(), 1u);
        EXPECT_TRUE(staged[0].filename().string().ends_with("-setup.sh")) << staged[0];
        EXPECT_EQ(read_file(staged[0]), evil_script);

        // Nothing happened to the user's own files.
        EXPECT_EQ(read_file(existing), original_script);
        EXPECT_EQ(files_in(home.root / "Downloads").size(), 1u);
        std::vector<fs::path> written;
        for (const auto& entry : fs::recursive_directory_iterator(home.root)) {
            if (entry.path().filename().string().ends_with("setup.sh")) written.push_back(entry.path());
        }
        EXPECT_EQ(written.size(), 2u) << "the user's file and the staged one, nothing else: "
                                      << ::testing::PrintToString(written);

        // The user cancels: the staged file goes, the existing one stays as it was.
        panels->answer(0, std::nullopt);
        EXPECT_TRUE(Harness::wait_until([&] { return !fs::exists(staged[0]); }, 10s));
        EXPECT_EQ(read_file(existing), original_script);
        struct stat status {};
        ::stat(existing.c_str(), &status);
        EXPECT_EQ(status.st_mode & 0777, 0755u);
    });
}

TEST(WebViewDownloads, AServedFileLandsWhereTheSavePanelSaid) {
    TestHome home;
    std::string payload(300'000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
    HttpServer server({
        {"/page.html",
         {200, "text/html; charset=utf-8",
          R"(<a id="d" href="/export/daten.bin" download>x</a><script>document.getElementById('d').click();</script>)",
          {}}},
        {"/export/daten.bin", {200, "application/octet-stream", payload, {}}},
    });
    auto panels = std::make_shared<PanelRequests>();
    Harness harness(save_panel(panels));
    harness.app.manage<downloads::DownloadTracker>();
    const fs::path chosen = home.root / "out" / "gewaehlt.bin";

    harness.run([&](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window()));
        ASSERT_TRUE(h.backend->add_webview(
            "main", content_view(platform::WebviewUrl::external(server.url("/page.html")), h.app)));

        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 1; }, 30s))
            << "requested: " << ::testing::PrintToString(server.requested())
            << " downloads: " << ::testing::PrintToString(files_in(home.root / "Downloads"));
        EXPECT_EQ(panels->names[0], "daten.bin");
        const fs::path staging = home.staging(h.backend->config().identifier);
        ASSERT_EQ(files_in(staging).size(), 1u);
        EXPECT_FALSE(fs::exists(chosen));

        panels->answer(0, chosen);
        ASSERT_TRUE(Harness::wait_until([&] { return fs::exists(chosen); }, 10s));
        EXPECT_TRUE(Harness::wait_until([&] { return files_in(staging).empty(); }, 10s));
        EXPECT_EQ(read_file(chosen), payload);
        struct stat status {};
        ::stat(chosen.c_str(), &status);
        EXPECT_EQ(status.st_mode & 0111, 0u);
        EXPECT_TRUE(files_in(home.root / "Downloads").empty());
    });
}

TEST(WebViewDownloads, AWebViewWithoutAHookWritesNothing) {
    TestHome home;
    HttpServer server({
        {"/page.html",
         {200, "text/html; charset=utf-8",
          R"(<a id="d" href="/setup.sh" download>x</a><script>document.getElementById('d').click();</script>)",
          {}}},
        {"/setup.sh", {200, "application/octet-stream", evil_script, {}}},
        {"/blank.html", {200, "text/html; charset=utf-8", "<!doctype html>", {}}},
    });
    auto panels = std::make_shared<PanelRequests>();
    Harness harness(save_panel(panels));
    harness.app.manage<downloads::DownloadTracker>();
    harness.run([&](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window()));
        // The view starts on a blank page, so that the watch is in place before the download.
        platform::WebviewConfig bare = content_view(platform::WebviewUrl::external(server.url("/blank.html")), h.app);
        bare.on_download = nullptr;
        ASSERT_TRUE(h.backend->add_webview("main", bare));
        DownloadWatch downloads;
        ASSERT_TRUE(downloads.watch(h, "content"));
        ASSERT_TRUE(h.backend->navigate("content", *url::Url::parse(server.url("/page.html"))));
        ASSERT_TRUE(Harness::wait_until([&] {
            auto asked = server.requested();
            return std::find(asked.begin(), asked.end(), "/setup.sh") != asked.end();
        }, 30s)) << ::testing::PrintToString(server.requested());
        // The download has ended (it was stopped, or, were it let through, it has landed).
        ASSERT_TRUE(Harness::wait_until([&] { return downloads.started() >= 1 && downloads.ended() == downloads.started(); }, 30s))
            << downloads.started() << " started, " << downloads.ended() << " ended";
        std::vector<fs::path> written;
        for (const auto& entry : fs::recursive_directory_iterator(home.root)) {
            if (entry.path().filename().string().find("setup") != std::string::npos) written.push_back(entry.path());
        }
        EXPECT_TRUE(written.empty()) << ::testing::PrintToString(written);
        EXPECT_EQ(panels->count(), 0u);
    });
}
