// Downloads started by pages in a real web view: whatever the page or frame, the file is
// written into the staging folder only, and reaches a place the user names in the save panel,
// here answered by a stand-in for the native panel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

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

// The stand-in for the save panel: remembers each request until the test answers it, and how
// many were open at once.
struct PanelRequests {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::string> windows;
    std::vector<std::function<void(std::optional<platform::SaveDestination>)>> answers;
    std::size_t open = 0;
    std::size_t most_open = 0;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return names.size();
    }
    std::string name(std::size_t index) {
        std::lock_guard lock(mutex);
        return names.at(index);
    }
    void answer(std::size_t index, std::optional<fs::path> choice) {
        std::function<void(std::optional<platform::SaveDestination>)> give;
        {
            std::lock_guard lock(mutex);
            give = std::move(answers.at(index));
            --open;
        }
        give(std::move(choice));
    }
};

// The save panel of a test's backend: it notes each request, for the test to answer.
platform::gtk::GtkBackend::SavePanel save_panel(const std::shared_ptr<PanelRequests>& panels) {
    return [panels](const std::string& window, GtkWindow*, const std::string& name,
                    std::function<void(std::optional<platform::SaveDestination>)> answer) {
        std::lock_guard lock(panels->mutex);
        panels->names.push_back(name);
        panels->windows.push_back(window);
        panels->answers.push_back(std::move(answer));
        panels->most_open = std::max(panels->most_open, ++panels->open);
    };
}

// An HTTP server on 127.0.0.1 that answers each connection on a thread of its own, and can hold
// a response half sent until the test lets it go: downloads then end in the order a test
// chooses. The n-th request of a path gets the n-th response listed for it (the last one once
// they run out).
class StreamServer {
public:
    struct Response {
        std::string content_type = "application/octet-stream";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool held = false;  // half the body, then wait for release()
    };
    explicit StreamServer(std::map<std::string, std::vector<Response>> routes) : m_routes(std::move(routes)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 32) != 0) {
            ADD_FAILURE() << "cannot start the HTTP server";
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_accept = std::thread([this] { accept_loop(); });
    }
    ~StreamServer() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_released = true;
        }
        m_changed.notify_all();
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_accept.joinable()) m_accept.join();
        for (auto& thread : m_connections) thread.join();
        ::close(m_fd);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // How many requests of `path` have arrived, and how many held responses are waiting.
    std::size_t requests(const std::string& path) {
        std::lock_guard lock(m_mutex);
        return m_counts[path];
    }
    std::size_t holding() {
        std::lock_guard lock(m_mutex);
        return m_holding;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    void accept_loop() {
        for (;;) {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                std::lock_guard lock(m_mutex);
                if (m_stopping) return;
                continue;
            }
            m_connections.emplace_back([this, client] { answer(client); });
        }
    }
    static void send_all(int client, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void answer(int client) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        std::string path;
        if (auto space = request.find(' '); space != std::string::npos) {
            path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
        }
        std::optional<Response> response;
        {
            std::lock_guard lock(m_mutex);
            const std::size_t index = m_counts[path]++;
            if (auto found = m_routes.find(path); found != m_routes.end() && !found->second.empty()) {
                response = found->second[std::min(index, found->second.size() - 1)];
            }
        }
        if (!response) {
            send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            ::close(client);
            return;
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + response->content_type +
                           "\r\nContent-Length: " + std::to_string(response->body.size()) +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\n";
        for (const auto& [name, value] : response->headers) head += name + ": " + value + "\r\n";
        send_all(client, head + "\r\n");
        std::string_view body = response->body;
        if (response->held) {
            send_all(client, body.substr(0, body.size() / 2));
            body.remove_prefix(body.size() / 2);
            std::unique_lock lock(m_mutex);
            ++m_holding;
            m_changed.wait_for(lock, 120s, [this] { return m_released; });
            --m_holding;
        }
        send_all(client, body);
        ::close(client);
    }

    std::map<std::string, std::vector<Response>> m_routes;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_accept;
    std::vector<std::thread> m_connections;  // the accepting thread's alone until it is joined
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::size_t> m_counts;
    std::size_t m_holding = 0;
    bool m_released = false;
    bool m_stopping = false;
};

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 17) % 251);
    return bytes;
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
        // The first page is asked for before the test navigates away from it.
        ASSERT_TRUE(Harness::wait_until([&] { return !server.requested().empty(); }, 30s)) << "the blank page was never requested";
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

namespace {

// The content view of a main window showing `page` of `server`, with the download hook; the
// files the user saves go to home/"out".
void open_page(Harness& h, const StreamServer& server, const std::string& page) {
    ASSERT_TRUE(h.backend->create_window(main_window()));
    ASSERT_TRUE(h.backend->add_webview("main", content_view(platform::WebviewUrl::external(server.url(page)), h.app)));
}

// Clicks the link `id` of the content view's page, as a script of the page would.
void click(Harness& h, const std::string& id) {
    ASSERT_TRUE(h.backend->eval("content", "document.getElementById('" + id + "').click();"));
}

// The user saves panel `index` to `target`; returns once the file is in place.
void save_to(const std::shared_ptr<PanelRequests>& panels, std::size_t index, const fs::path& target) {
    panels->answer(index, target);
    ASSERT_TRUE(Harness::wait_until([&] { return fs::exists(target); }, 20s)) << target;
}

StreamServer::Response page_response(std::string html) {
    return {"text/html; charset=utf-8", std::move(html), {}, false};
}

// A page whose script clicks its download link to `path` as soon as it is read.
StreamServer::Response page_clicking(const std::string& path) {
    return page_response("<a id=\"d\" href=\"" + path + "\" download>x</a>\n"
                         "<script>document.getElementById('d').click();</script>");
}

StreamServer::Response attachment(std::string body, const std::string& name, bool held = false) {
    return {"application/octet-stream", std::move(body),
            {{"Content-Disposition", "attachment; filename=\"" + name + "\""}}, held};
}

}  // namespace

// The user clicks one link twice; the first download is slow, the second fast, so they end in
// the other order. Each save panel's answer gets its own download's bytes.
TEST(WebViewDownloads, TwoDownloadsOfOneAddressEndingOutOfOrderEachSaveTheirOwnBytes) {
    TestHome home;
    const std::string slow = pattern_bytes(600'000, 1);
    const std::string fast = pattern_bytes(70'000, 2);
    StreamServer server({
        {"/page.html", {page_response(R"(<a id="d" href="/slow.bin" download>x</a>)")}},
        {"/slow.bin", {attachment(slow, "slow.bin", true), attachment(fast, "slow.bin")}},
    });
    auto panels = std::make_shared<PanelRequests>();
    Harness harness(save_panel(panels));
    harness.app.manage<downloads::DownloadTracker>();

    harness.run([&](Harness& h) {
        ASSERT_NO_FATAL_FAILURE(open_page(h, server, "/page.html"));
        ASSERT_TRUE(Harness::wait_until([&] { return server.requests("/page.html") == 1; }, 30s));
        const fs::path staging = home.staging(h.backend->config().identifier);

        ASSERT_TRUE(Harness::wait_until([&] {
            (void)h.backend->eval("content", "document.getElementById('d') && document.getElementById('d').click();");
            return Harness::wait_until([&] { return server.holding() == 1; }, 2s);
        }, 30s)) << "the first download never started";
        // The first one is staged (its destination given) before the second starts.
        ASSERT_TRUE(Harness::wait_until([&] {
            auto pending = h.app.state<downloads::DownloadTracker>().pending.lock();
            return pending->size() == 1;
        }, 30s));
        ASSERT_NO_FATAL_FAILURE(click(h, "d"));

        // The second one ends first: its panel, its bytes.
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 1; }, 30s));
        EXPECT_EQ(panels->name(0), "slow.bin");
        ASSERT_NO_FATAL_FAILURE(save_to(panels, 0, home.root / "out" / "zweite.bin"));
        EXPECT_EQ(read_file(home.root / "out" / "zweite.bin"), fast);

        // Then the slow one: its panel, its bytes, nothing else left behind.
        server.release();
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 2; }, 30s));
        EXPECT_EQ(panels->name(1), "slow.bin");
        ASSERT_NO_FATAL_FAILURE(save_to(panels, 1, home.root / "out" / "erste.bin"));
        EXPECT_EQ(read_file(home.root / "out" / "erste.bin"), slow);
        EXPECT_TRUE(Harness::wait_until([&] { return files_in(staging).empty(); }, 10s))
            << ::testing::PrintToString(files_in(staging));
        EXPECT_EQ(panels->most_open, 1u);
        EXPECT_EQ(server.requests("/slow.bin"), 2u);
    });
}

// A link to a file the view cannot show is saved even when the server does not call it an
// attachment and the link has no download attribute; the name comes from Content-Disposition,
// else from the address. A frame's such response is not a download.
TEST(WebViewDownloads, ALinkToAFileTheViewCannotShowIsADownload) {
    TestHome home;
    const std::string zip = "PK\x03\x04" + pattern_bytes(90'000, 3);
    const std::string octets = pattern_bytes(40'000, 4);
    StreamServer server({
        {"/page.html",
         {page_response(R"(<a id="zip" href="/files/archiv.zip">zip</a>)"
                        R"(<a id="inline" href="/export?id=3">export</a>)"
                        R"(<iframe src="/files/im-rahmen.zip"></iframe>)")}},
        {"/files/archiv.zip", {{"application/zip", zip, {}, false}}},
        {"/export?id=3",
         {{"application/octet-stream", octets, {{"Content-Disposition", "inline; filename=\"Stunden Mai.bin\""}}, false}}},
        {"/files/im-rahmen.zip", {{"application/zip", zip, {}, false}}},
    });
    auto panels = std::make_shared<PanelRequests>();
    Harness harness(save_panel(panels));
    harness.app.manage<downloads::DownloadTracker>();

    harness.run([&](Harness& h) {
        ASSERT_NO_FATAL_FAILURE(open_page(h, server, "/page.html"));
        ASSERT_TRUE(Harness::wait_until([&] { return server.requests("/files/im-rahmen.zip") == 1; }, 30s));

        ASSERT_NO_FATAL_FAILURE(click(h, "zip"));
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 1; }, 30s)) << "no download";
        EXPECT_EQ(panels->name(0), "archiv.zip");
        ASSERT_NO_FATAL_FAILURE(save_to(panels, 0, home.root / "out" / "archiv.zip"));
        EXPECT_EQ(read_file(home.root / "out" / "archiv.zip"), zip);

        ASSERT_NO_FATAL_FAILURE(click(h, "inline"));
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 2; }, 30s)) << "no download";
        EXPECT_EQ(panels->name(1), "Stunden Mai.bin");
        ASSERT_NO_FATAL_FAILURE(save_to(panels, 1, home.root / "out" / "stunden.bin"));
        EXPECT_EQ(read_file(home.root / "out" / "stunden.bin"), octets);

        // The frame's file was never offered.
        EXPECT_EQ(panels->count(), 2u);
        EXPECT_EQ(server.requests("/files/im-rahmen.zip"), 1u);
    });
}

// Names the file system takes are proposed whole, however long; longer ones are cut to fit with
// their extension, and the engine never fails for the length of its staged file's name.
TEST(WebViewDownloads, LongFileNamesAreSavedWhole) {
    TestHome home;
    const std::string long_name = std::string(240, 'L') + ".csv";
    const std::string too_long = std::string(300, 'M') + ".csv";
    const std::string first = pattern_bytes(20'000, 5);
    const std::string second = pattern_bytes(30'000, 6);
    StreamServer server({
        {"/page.html", {page_response(R"(<a id="a" href="/lang">a</a><a id="b" href="/zu-lang">b</a>)")}},
        {"/lang", {attachment(first, long_name)}},
        {"/zu-lang", {attachment(second, too_long)}},
    });
    auto panels = std::make_shared<PanelRequests>();
    Harness harness(save_panel(panels));
    harness.app.manage<downloads::DownloadTracker>();

    harness.run([&](Harness& h) {
        ASSERT_NO_FATAL_FAILURE(open_page(h, server, "/page.html"));
        ASSERT_TRUE(Harness::wait_until([&] { return server.requests("/page.html") == 1; }, 30s));
        const fs::path staging = home.staging(h.backend->config().identifier);

        ASSERT_TRUE(Harness::wait_until([&] {
            (void)h.backend->eval("content", "document.getElementById('a') && document.getElementById('a').click();");
            return Harness::wait_until([&] { return panels->count() == 1; }, 3s);
        }, 30s)) << "no panel";
        EXPECT_EQ(panels->name(0), long_name);
        const auto staged = files_in(staging);
        ASSERT_EQ(staged.size(), 1u);
        EXPECT_LE(staged[0].filename().string().size(), 140u) << staged[0];
        ASSERT_NO_FATAL_FAILURE(save_to(panels, 0, home.root / "out" / long_name));
        EXPECT_EQ(read_file(home.root / "out" / long_name), first);

        ASSERT_NO_FATAL_FAILURE(click(h, "b"));
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 2; }, 30s)) << "no panel";
        const std::string cut = std::string(251, 'M') + ".csv";
        EXPECT_EQ(panels->name(1), cut);
        ASSERT_NO_FATAL_FAILURE(save_to(panels, 1, home.root / "out" / cut));
        EXPECT_EQ(read_file(home.root / "out" / cut), second);
    });
}

// A download is named after its address when the engine has no better name, and with the
// default name when the address has none either.
TEST(WebViewDownloads, ADownloadWithoutASuggestedNameIsNamedAfterItsAddress) {
    TestHome home;
    const std::string bytes = "PK\x03\x04" + pattern_bytes(10'000, 7);
    StreamServer server({
        {"/page.html", {page_response(R"(<a id="a" href="/export/">a</a><a id="b" href="/">b</a>)")}},
        {"/export/", {{"application/zip", bytes, {}, false}}},
        {"/", {{"application/zip", bytes, {}, false}}},
    });
    auto panels = std::make_shared<PanelRequests>();
    Harness harness(save_panel(panels));
    harness.app.manage<downloads::DownloadTracker>();

    harness.run([&](Harness& h) {
        ASSERT_NO_FATAL_FAILURE(open_page(h, server, "/page.html"));
        ASSERT_TRUE(Harness::wait_until([&] { return server.requests("/page.html") == 1; }, 30s));
        ASSERT_TRUE(Harness::wait_until([&] {
            (void)h.backend->eval("content", "document.getElementById('a') && document.getElementById('a').click();");
            return Harness::wait_until([&] { return panels->count() == 1; }, 3s);
        }, 30s)) << "no panel";
        EXPECT_EQ(panels->name(0), "export.zip");  // the engine adds the type's extension
        ASSERT_NO_FATAL_FAILURE(save_to(panels, 0, home.root / "out" / "export.zip"));
        EXPECT_EQ(read_file(home.root / "out" / "export.zip"), bytes);

        ASSERT_NO_FATAL_FAILURE(click(h, "b"));
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 2; }, 30s)) << "no panel";
        EXPECT_EQ(panels->name(1), "quillaret-export.bin");
        panels->answer(1, std::nullopt);
    });
}

// A frame starts ten downloads without a click: one save panel at a time, a few waiting, the
// rest refused with their staged files removed.
TEST(WebViewDownloads, AFrameCannotPileUpSavePanels) {
    TestHome home;
    const std::string bytes = pattern_bytes(5'000, 8);
    StreamServer server({
        {"/page.html", {page_response(R"(<iframe src="/frame.html"></iframe>)")}},
        {"/frame.html",
         {page_response(R"(<a id="d" href="/daten.bin" download>x</a>)"
                        R"(<script>let n = 0; const t = setInterval(() => { document.getElementById('d').click();)"
                        R"( if (++n === 10) clearInterval(t); }, 100);</script>)")}},
        {"/daten.bin", {attachment(bytes, "daten.bin")}},
    });
    auto panels = std::make_shared<PanelRequests>();
    Harness harness(save_panel(panels));
    harness.app.manage<downloads::DownloadTracker>();
    const std::size_t shown = downloads::SaveDialogQueue::max_waiting + 1;
    std::size_t answered = 0;

    ::testing::internal::CaptureStderr();
    harness.run([&](Harness& h) {
        ASSERT_NO_FATAL_FAILURE(open_page(h, server, "/page.html"));
        const fs::path staging = home.staging(h.backend->config().identifier);
        ASSERT_TRUE(Harness::wait_until([&] { return server.requests("/daten.bin") == 10; }, 30s))
            << server.requests("/daten.bin");
        // One panel open, the others waiting with their staged files; the refused ones gone.
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 1 && files_in(staging).size() == shown; }, 30s))
            << panels->count() << " panels, staged: " << ::testing::PrintToString(files_in(staging));

        // Each panel is answered in turn. A download still on its way when the first answer frees
        // a place in the queue may take it: the panels shown and the downloads refused add up to
        // ten, whatever the timing.
        for (;;) {
            const std::size_t i = answered;
            ASSERT_TRUE(Harness::wait_until(
                [&] { return panels->count() > i || (i >= shown && files_in(staging).empty()); }, 10s))
                << i << " panels answered, staged: " << ::testing::PrintToString(files_in(staging));
            if (panels->count() <= i) break;
            EXPECT_EQ(panels->name(i), "daten.bin");
            if (i == 2) {
                ASSERT_NO_FATAL_FAILURE(save_to(panels, i, home.root / "out" / "daten.bin"));
            } else {
                panels->answer(i, std::nullopt);
            }
            ++answered;
        }
        EXPECT_TRUE(files_in(staging).empty()) << ::testing::PrintToString(files_in(staging));
        EXPECT_EQ(panels->count(), answered);
        EXPECT_EQ(panels->most_open, 1u);
        EXPECT_EQ(read_file(home.root / "out" / "daten.bin"), bytes);
        std::lock_guard lock(panels->mutex);
        EXPECT_EQ(panels->windows, std::vector<std::string>(answered, "main"));
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t refused = 0;
    for (std::size_t at = 0; (at = err.find("[desktop][download] Refused daten.bin: too many save dialogs waiting\n", at)) != std::string::npos; ++at) {
        ++refused;
    }
    EXPECT_GE(refused, 1u) << err;
    EXPECT_EQ(refused + answered, 10u) << err;
}

// A child window's page starts a download; the user closes the window while the body is still
// on its way. The download goes on: once it is complete its save panel opens, over the main
// window, and the bytes saved are the server's. Nothing of it stays in the tracker.
TEST(WebViewDownloads, ADownloadOutlivesTheWindowThatStartedIt) {
    TestHome home;
    const std::string body = pattern_bytes(400'000, 3);
    StreamServer server({
        {"/child.html", {page_clicking("/bericht.bin")}},
        {"/bericht.bin", {attachment(body, "bericht.bin", true)}},
    });
    auto panels = std::make_shared<PanelRequests>();
    Harness harness(save_panel(panels));
    harness.app.manage<downloads::DownloadTracker>();

    harness.run([&](Harness& h) {
        ASSERT_NO_FATAL_FAILURE(open_page(h, server, "/child.html"));
        platform::WindowConfig window;
        window.label = "child-1";
        window.title = "Kindfenster mit Download";
        window.inner_size = platform::LogicalSize{400, 300};
        platform::WebviewConfig view = content_view(platform::WebviewUrl::external(server.url("/child.html")), h.app);
        view.label = "child-1";
        ASSERT_TRUE(h.backend->create_webview_window(window, view));
        const fs::path staging = home.staging(h.backend->config().identifier);

        // The main window's own download and the child's are both half-way; the main one ends
        // first, so that the child's is the one whose window goes.
        ASSERT_TRUE(Harness::wait_until([&] { return server.holding() == 2; }, 30s));
        ASSERT_TRUE(Harness::wait_until([&] {
            auto pending = h.app.state<downloads::DownloadTracker>().pending.lock();
            return pending->size() == 2;
        }, 30s));
        ASSERT_TRUE(Harness::wait_until([&] {
            return !run_command("xdotool search --onlyvisible --name '^Kindfenster mit Download$'").empty();
        }, 30s));
        run_command("wmctrl -c 'Kindfenster mit Download'");
        ASSERT_TRUE(Harness::wait_until([&] { return !h.backend->has_window("child-1"); }, 30s));

        // One panel at a time over a window: the second opens once the first is answered.
        server.release();
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 1; }, 30s));
        ASSERT_NO_FATAL_FAILURE(save_to(panels, 0, home.root / "out" / "erste.bin"));
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 2; }, 30s))
            << "the closed window's download has no save panel";
        ASSERT_NO_FATAL_FAILURE(save_to(panels, 1, home.root / "out" / "zweite.bin"));
        {
            std::lock_guard lock(panels->mutex);
            EXPECT_EQ(panels->windows, (std::vector<std::string>{"main", "main"}))
                << "the closed window's panel opens over the main window";
        }
        EXPECT_EQ(read_file(home.root / "out" / "erste.bin"), body);
        EXPECT_EQ(read_file(home.root / "out" / "zweite.bin"), body);
        EXPECT_TRUE(Harness::wait_until([&] { return files_in(staging).empty(); }, 10s))
            << ::testing::PrintToString(files_in(staging));
        auto pending = h.app.state<downloads::DownloadTracker>().pending.lock();
        EXPECT_TRUE(pending->empty()) << "no tracker entry outlives its download";
    });
}

namespace {

// The message dialogs on screen: their text and the text below it, whether they belong to the
// window labelled `owner` and whether they hold the windows behind them (modal).
struct MessageOnScreen {
    std::string text;
    std::string detail;
    bool over_owner = false;
    bool modal = false;
};

std::vector<MessageOnScreen> messages_on_screen(Harness& h, const std::string& owner) {
    return h.backend->main_thread().call(
        [&] {
            std::vector<MessageOnScreen> found;
            platform::gtk::WindowRecord* record = h.backend->find_window(owner);
            GtkWindow* owner_window = record != nullptr ? GTK_WINDOW(record->window) : nullptr;
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item != nullptr; item = item->next) {
                if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
                g_autofree gchar* text = nullptr;
                g_autofree gchar* detail = nullptr;
                g_object_get(item->data, "text", &text, "secondary-text", &detail, nullptr);
                found.push_back({text != nullptr ? text : "", detail != nullptr ? detail : "",
                                 owner_window != nullptr && gtk_window_get_transient_for(GTK_WINDOW(item->data)) == owner_window,
                                 static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(item->data)))});
            }
            g_list_free(windows);
            return found;
        },
        std::vector<MessageOnScreen>{});
}

// The user presses the button of every message dialog on screen; returns how many there were.
std::size_t press_message_buttons(Harness& h) {
    return h.backend->main_thread().call(
        [] {
            std::vector<GtkWidget*> buttons;
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item != nullptr; item = item->next) {
                if (!GTK_IS_MESSAGE_DIALOG(item->data)) continue;
                if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(item->data), GTK_RESPONSE_CLOSE)) {
                    buttons.push_back(button);
                }
            }
            g_list_free(windows);
            for (GtkWidget* button : buttons) gtk_button_clicked(GTK_BUTTON(button));
            return buttons.size();
        },
        std::size_t{0});
}

}  // namespace

// The user saves a download into a folder that cannot be written. A message over the window
// says so, with the system's reason; the save panel opens again once the user has closed it, and
// the place chosen then holds the server's bytes.
TEST(WebViewDownloads, APlaceThatCannotBeWrittenIsToldAndThePanelOpensAgain) {
    TestHome home;
    const std::string body = pattern_bytes(250'000, 9);
    StreamServer server({
        {"/page.html", {page_clicking("/bericht.bin")}},
        {"/bericht.bin", {attachment(body, "bericht.bin")}},
    });
    // A folder without write permission stops everyone but the superuser (tests may run as
    // root): where it does not stop this user, a "folder" that is a regular file, which stops
    // everyone, stands in for it.
    fs::path unwritable = home.root / "read-only";
    fs::create_directories(unwritable);
    fs::permissions(unwritable, fs::perms(0555));
    if (::access(unwritable.c_str(), W_OK) == 0) {
        unwritable = home.root / "a-file";
        std::ofstream(unwritable) << "in the way";
    }
    auto panels = std::make_shared<PanelRequests>();
    Harness harness(save_panel(panels));
    harness.app.manage<downloads::DownloadTracker>();
    const fs::path chosen = home.root / "out" / "bericht.bin";

    ::testing::internal::CaptureStderr();
    harness.run([&](Harness& h) {
        ASSERT_NO_FATAL_FAILURE(open_page(h, server, "/page.html"));
        const fs::path staging = home.staging(h.backend->config().identifier);
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 1; }, 30s)) << "no panel";
        panels->answer(0, unwritable / "bericht.bin");

        ASSERT_TRUE(Harness::wait_until([&] { return messages_on_screen(h, "main").size() == 1; }, 20s))
            << "no message";
        const MessageOnScreen message = messages_on_screen(h, "main").at(0);
        EXPECT_EQ(message.text, "Die Datei konnte nicht gespeichert werden.");
        EXPECT_FALSE(message.detail.empty());
        EXPECT_TRUE(message.over_owner) << "the message belongs to the window whose page asked";
        EXPECT_FALSE(message.modal);
        EXPECT_EQ(panels->count(), 1u) << "no panel to cover the message";
        ASSERT_EQ(files_in(staging).size(), 1u);
        EXPECT_EQ(read_file(files_in(staging)[0]), body);

        EXPECT_EQ(press_message_buttons(h), 1u);
        ASSERT_TRUE(Harness::wait_until([&] { return panels->count() == 2; }, 20s)) << "no second panel";
        EXPECT_TRUE(messages_on_screen(h, "main").empty());
        EXPECT_EQ(panels->name(1), "bericht.bin");
        {
            std::lock_guard lock(panels->mutex);
            EXPECT_EQ(panels->windows, (std::vector<std::string>{"main", "main"}));
        }
        ASSERT_NO_FATAL_FAILURE(save_to(panels, 1, chosen));
        EXPECT_EQ(read_file(chosen), body);
        EXPECT_TRUE(Harness::wait_until([&] { return files_in(staging).empty(); }, 10s))
            << ::testing::PrintToString(files_in(staging));
        EXPECT_TRUE(files_in(unwritable).empty());
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[desktop][download] Failed saving bericht.bin: "), std::string::npos) << err;
}
