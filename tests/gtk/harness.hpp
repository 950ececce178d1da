// A real application on the GTK backend, for tests that run under their own X display.
//
// The GTK main loop runs on the test's thread; the test body runs on a worker thread and drives
// the backend through its public operations (which are carried out on the main thread), while
// the pages report back through the command bridge. The body ends the loop when it returns.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/platform.hpp"
#include "unit_support.hpp"

namespace quillaret::gtk_testing {

using namespace std::chrono_literals;
using platform::App;
using platform::Result;

// The test's page table: pages given as text, compressed with brotli here.
class Pages {
public:
    void add(std::string key, const std::string& html);
    platform::PageTable table() const;

private:
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> m_storage;
    std::vector<std::unique_ptr<std::string>> m_keys;
    std::vector<platform::EmbeddedPage> m_entries;
};

// A call the test's command handler or authority saw.
struct SeenCall {
    std::string command;
    std::string window;
    std::string webview;
    std::string page;  // the page URL the bridge admitted the call for ("" when none)
    std::optional<nlohmann::json> args;
};

class Harness {
public:
    // `save_panel` stands in for the desktop's save dialog; none: the desktop's own.
    explicit Harness(platform::gtk::GtkBackend::SavePanel save_panel = {});
    ~Harness();

    std::shared_ptr<platform::gtk::GtkBackend> backend;
    App app;
    Pages pages;
    platform::BuildConfig config;
    std::vector<platform::RunEvent> run_events;  // main thread only
    int run_status = -1;
    bool body_ends_loop = true;  // false: the body lets the loop end by itself

    // Builds the application and runs the loop; `body` runs on a worker thread after ready.
    void run(std::function<void(Harness&)> body);

    // ---- what pages reported with invoke('report', {name, value})
    std::optional<nlohmann::json> wait_report(const std::string& name,
                                              std::chrono::milliseconds limit = 20s);
    std::vector<nlohmann::json> reports(const std::string& name);

    // ---- what the bridge let through
    std::vector<SeenCall> authorized();  // every call the authority was asked about
    std::vector<SeenCall> handled();     // every call that reached the command handler

    // Extra commands of a test, consulted before the built-in ones.
    std::function<bool(platform::Invoke&)> extra_commands;

    // Polls `pred` until it holds or the time is up (on the body's thread; the test's own thread,
    // which runs GTK, waits with iterate_until()).
    static bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s);

private:
    bool handle(platform::Invoke& call);
    std::optional<std::string> authorize(const platform::CallSite& site);

    std::thread m_worker;
    unsigned m_watchdog = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::vector<nlohmann::json>> m_reports;
    std::vector<SeenCall> m_authorized;
    std::vector<SeenCall> m_handled;
};

// The downloads of a web view's web context as WebKit itself reports them: how many started and
// how many have ended (finished, failed or cancelled, whatever the backend decided). A test
// waits for the end of a download instead of for a time in which it might have landed.
class DownloadWatch {
public:
    // Starts watching the context of web view `webview`; false when there is no such view.
    bool watch(Harness& h, const std::string& webview);
    int started() const { return m_counts->started.load(); }
    int ended() const { return m_counts->ended.load(); }

    struct Counts {
        std::atomic<int> started{0};
        std::atomic<int> ended{0};
    };

private:
    std::shared_ptr<Counts> m_counts = std::make_shared<Counts>();
};

// A screenshot of the whole X screen, taken as a user would (imagemagick's import).
class Screenshot {
public:
    static std::optional<Screenshot> take(const std::string& name);
    ~Screenshot();
    Screenshot(Screenshot&& other) noexcept;
    Screenshot& operator=(Screenshot&& other) noexcept;
    Screenshot(const Screenshot&) = delete;
    Screenshot& operator=(const Screenshot&) = delete;
    // 0xRRGGBB at a screen position.
    std::uint32_t pixel(int x, int y) const;
    std::string path;

private:
    Screenshot() = default;
    GdkPixbuf* m_pixbuf = nullptr;
};

bool close_to(std::uint32_t a, std::uint32_t b, int tolerance = 8);

// Runs a command line; returns its standard output (and sets `status`).
std::string run_command(const std::string& command, int* status = nullptr);

// A tiny HTTP/1.0 server on 127.0.0.1 for pages, redirects and downloads.
class HttpServer {
public:
    struct Response {
        int status = 200;
        std::string content_type = "text/html; charset=utf-8";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Called on the server's thread before anything of the response is sent: a test holds
        // the response there until it lets it go. Requests are answered one at a time, so later
        // ones wait too.
        std::function<void()> before_head = {};
    };
    explicit HttpServer(std::map<std::string, Response> routes);
    ~HttpServer();
    int port() const { return m_port; }
    std::string url(const std::string& path) const;
    std::vector<std::string> requested();

private:
    void serve();
    void answer(int client, const std::string& request);
    std::map<std::string, Response> m_routes;
    int m_fd = -1;
    int m_port = 0;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_requested;
};

// The page helpers every test page starts with: report(name, value) and settle(promise).
extern const char* const page_prelude;

}  // namespace quillaret::gtk_testing
