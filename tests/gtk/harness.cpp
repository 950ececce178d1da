/*
 * Supports tests of the GTK backend by building a real application, running the GTK main loop on
 * the calling thread and starting the test body on a worker thread once the run reports ready.
 * Pages are compressed into a page table that run() copies into the build config, so pages must be
 * added before run(). Every call the pages make is recorded by the authority and the command
 * handler, and reports, authorized calls and handled calls share one mutex, with a condition
 * variable waking waiters when a report arrives. The helpers count WebKit downloads, take and read
 * whole-screen screenshots through shell commands, and serve fixed routes from a loopback HTTP/1.0
 * server thread that a pipe stops.
 */
#include "harness.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <future>

namespace quillaret::gtk_testing {

// report() sends the bridge command 'report', which handle() files under its name; settle()
// resolves with {ok, value} whether the promise fulfils or rejects, and uncaught page errors
// arrive as 'page-error'.
const char* const page_prelude = R"JS(<script>
window.addEventListener('error', function (e) { report('page-error', String(e.message)); });
function report(name, value) {
  return window.__quillaretBridge.invoke('report', {name: name, value: value});
}
function settle(promise) {
  return promise.then(function (v) { return {ok: true, value: v}; },
                      function (e) { return {ok: false, value: e}; });
}
</script>)JS";

// ---- pages

void Pages::add(std::string key, const std::string& html) {
    // The maximum compressed size is an upper bound, so one compression call suffices; `size` goes
    // in as the buffer's capacity and comes back as the bytes written, which the resize below
    // keeps.
    std::size_t size = BrotliEncoderMaxCompressedSize(html.size());
    auto buffer = std::make_unique<std::vector<std::uint8_t>>(size);
    if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                              html.size(), reinterpret_cast<const std::uint8_t*>(html.data()),
                              &size, buffer->data()) != BROTLI_TRUE) {
        // The test is marked failed but goes on, without this page in the table.
        ADD_FAILURE() << "brotli failed for " << key;
        return;
    }
    buffer->resize(size);
    // Key and bytes live on the heap behind unique_ptr, so the string and the span the entry is
    // built from stay where they are when the vectors grow.
    m_keys.push_back(std::make_unique<std::string>(std::move(key)));
    m_entries.push_back({*m_keys.back(), std::span<const std::uint8_t>(*buffer)});
    m_storage.push_back(std::move(buffer));
}

// The entries refer to keys and bytes owned by this Pages, which must outlive any use of the
// table.
platform::PageTable Pages::table() const { return m_entries; }

// ---- harness

Harness::Harness(platform::gtk::GtkBackend::SavePanel save_panel)
    : backend(platform::gtk::GtkBackend::create(std::move(save_panel))), app(backend) {
    config.identifier = "com.quillaret.gtktest";
    // Both callbacks capture `this`, so the Harness must stay where it is while the backend can
    // still call them.
    config.command_handler = [this](platform::Invoke& call) { return handle(call); };
    config.authorize = [this](const platform::CallSite& site) { return authorize(site); };
    // The default setup does nothing and succeeds; tests replace it to observe or fail setup.
    config.setup = [](App&) -> Result<void> { return {}; };
}

// Windows are destroyed here only when there is no backend or the destructor runs on the main
// thread.
Harness::~Harness() {
    // Windows of this test go with it.
    if (backend == nullptr || backend->is_main_thread()) destroy_toplevel_windows();
}

void Harness::run(std::function<void(Harness&)> body) {
    // The display's window manager starts beside the test; windows mapped before it runs get no
    // frame and no placement, so the test waits for it (it announces itself on the root window).
    wait_until([] {
        int status = 0;
        // The check passes once xprop exits with 0 and its output names a window id; if it never
        // does, the wait just ends after 10 s and the run goes on.
        std::string answer = run_command("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", &status);
        return status == 0 && answer.find("window id") != std::string::npos;
    }, 10s);
    // Copied here, so pages added once the run has started are not served.
    config.pages = pages.table();
    auto built = backend->build(app, config);
    // A failed build returns from run() here, so neither the loop nor the body runs.
    ASSERT_TRUE(built) << built.error().message;
    // A run that never ends is a failure of its own, not a test that hangs until it is killed.
    m_watchdog = g_timeout_add_seconds(
        150,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<Harness*>(data);
            // Cleared first, so the removal after the run does not remove a source that has
            // already gone.
            self->m_watchdog = 0;
            ADD_FAILURE() << "the run did not end within 150 s";
            self->backend->request_exit(99);
            return G_SOURCE_REMOVE;
        },
        this);
    // The callback runs on the main thread for every run event; only ready starts the body.
    run_status = backend->run(app, [this, body](App&, platform::RunEvent event) {
        run_events.push_back(event);
        if (event != platform::RunEvent::ready) return;
        m_worker = std::thread([this, body] {
            body(*this);
            // A body that failed early may not have done what would end the loop.
            if (body_ends_loop || ::testing::Test::HasFailure()) backend->request_exit(0);
        });
    });
    // The worker may still be running when the loop ended by itself, so it is joined before run()
    // returns.
    if (m_watchdog != 0) g_source_remove(m_watchdog);
    m_watchdog = 0;
    if (m_worker.joinable()) m_worker.join();
}

bool Harness::handle(platform::Invoke& call) {
    {
        std::lock_guard lock(m_mutex);
        // Recorded before dispatch, so handled() also lists commands taken by extra_commands and
        // unknown ones; the page is left empty because the handler is not told it.
        m_handled.push_back({call.command, call.window_label, call.webview_label, {}, call.args});
    }
    if (extra_commands && extra_commands(call)) return true;
    // Missing arguments become JSON null.
    const nlohmann::json args = call.args.value_or(nlohmann::json());
    if (call.command == "report") {
        {
            std::lock_guard lock(m_mutex);
            // Reports pile up per name in order of arrival; one without a name is filed under "".
            m_reports[args.value("name", std::string())].push_back(args.value("value", nlohmann::json()));
        }
        m_changed.notify_all();
        call.responder.resolve(nullptr);
        return true;
    }
    if (call.command == "echo") {
        // For example, args {"a":1} from web view "content" resolve to
        // {"got":{"a":1},"webview":"content"}.
        call.responder.resolve({{"got", args}, {"webview", call.webview_label}});
        return true;
    }
    if (call.command == "bytes") {
        // Answers "json" when the call carried JSON arguments and "bytes" when it did not.
        call.responder.resolve(call.args ? "json" : "bytes");
        return true;
    }
    if (call.command == "length") {
        // The length is in bytes, so "äb" gives 3.
        call.responder.resolve(args.value("data", std::string()).size());
        return true;
    }
    if (call.command == "big") {
        // A string of n 'y' characters; without "n" it is empty.
        call.responder.resolve(std::string(args.value("n", std::size_t(0)), 'y'));
        return true;
    }
    if (call.command == "later") {
        // Answered from another thread, after the handler has returned: the handler runs on the
        // main thread, whose next turn lets the task answer.
        platform::Responder responder = call.responder;
        auto returned = std::make_shared<std::promise<void>>();
        std::shared_future<void> handler_returned = returned->get_future().share();
        backend->post_to_main([returned] { returned->set_value(); });
        backend->spawn([responder, handler_returned] {
            handler_returned.wait_for(20s);
            responder.resolve("from a task");
        });
        return true;
    }
    if (call.command == "fail") {
        call.responder.reject("the command failed");
        return true;
    }
    // False tells the caller that none of the commands here matched.
    return false;
}

// Returns no value to admit the call and a refusal message to deny it; every query is recorded
// with its page before the decision.
std::optional<std::string> Harness::authorize(const platform::CallSite& site) {
    std::string page = site.page != nullptr ? site.page->str() : std::string();
    {
        std::lock_guard lock(m_mutex);
        m_authorized.push_back({std::string(site.command), std::string(site.window_label),
                                std::string(site.webview_label), page, std::nullopt});
    }
    std::string refusal = "Command " + std::string(site.command) + " not allowed by ACL";
    // "forbidden" is refused from every page, for example with "Command forbidden not allowed by
    // ACL", and so is any call without a page.
    if (site.command == "forbidden" || site.page == nullptr) return refusal;
    const bool local = site.page->scheme() == "app" && site.page->host() == "localhost";
    const bool test_server = site.page->scheme() == "http" && site.page->host() == "127.0.0.1";
    if (!local && !test_server) return refusal;
    return std::nullopt;
}

std::optional<nlohmann::json> Harness::wait_report(const std::string& name,
                                                   std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // Returns nullopt after `limit`; the first report of that name is returned, so repeated waits
    // on the same name return it at once.
    if (!m_changed.wait_for(lock, limit, [&] { return !m_reports[name].empty(); })) return std::nullopt;
    return m_reports[name].front();
}

std::vector<nlohmann::json> Harness::reports(const std::string& name) {
    std::lock_guard lock(m_mutex);
    // A copy made under the lock, so the caller can read it while pages go on reporting.
    return m_reports[name];
}

std::vector<SeenCall> Harness::authorized() {
    std::lock_guard lock(m_mutex);
    return m_authorized;
}

std::vector<SeenCall> Harness::handled() {
    std::lock_guard lock(m_mutex);
    return m_handled;
}

bool Harness::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Polls every 20 ms and checks once more after the deadline, so a zero limit still tests the
    // predicate once.
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// ---- downloads

namespace {

// Each connection holds the counts for as long as the signal may be emitted.
gpointer hold(const std::shared_ptr<DownloadWatch::Counts>& counts) {
    // A heap copy of the shared_ptr serves as GLib user data; release() is the destroy notify that
    // deletes it when the handler is disconnected, so the counts outlive the DownloadWatch if a
    // connection does.
    return new std::shared_ptr<DownloadWatch::Counts>(counts);
}

void release(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DownloadWatch::Counts>*>(data); }

DownloadWatch::Counts& counts_of(gpointer data) { return **static_cast<std::shared_ptr<DownloadWatch::Counts>*>(data); }

}  // namespace

bool DownloadWatch::watch(Harness& h, const std::string& webview) {
    // Copied, so the lambda run on the main thread holds its own reference to the counts.
    auto counts = m_counts;
    return h.backend->main_thread().call(
        [&h, &webview, counts] {
            auto* record = h.backend->find_webview(webview);
            if (record == nullptr) return false;
            // Connected after the backend's own handler, so that ours runs second, and before any
            // answer about the download's destination can arrive.
            g_signal_connect_data(
                webkit_web_view_get_context(record->view), "download-started",
                G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                    // Each started download gets its own "finished" connection holding the counts,
                    // so ended counts downloads one by one.
                    ++counts_of(data).started;
                    g_signal_connect_data(download, "finished",
                                          G_CALLBACK(+[](WebKitDownload*, gpointer inner) { ++counts_of(inner).ended; }),
                                          hold(*static_cast<std::shared_ptr<Counts>*>(data)), release,
                                          GConnectFlags(0));
                }),
                hold(counts), release, GConnectFlags(0));
            return true;
        },
        false);
}

// ---- screenshots

std::optional<Screenshot> Screenshot::take(const std::string& name) {
    static std::atomic<int> counter{0};
    const char* dir = std::getenv("QUILLARET_SCREENSHOT_DIR");
    // The counter keeps names unique in one process and the pid across processes; e.g. name
    // "menu", no variable set, pid 4242, first call: /tmp/gtk-menu-4242-0.png.
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/gtk-" + name + "-" +
                       std::to_string(getpid()) + "-" + std::to_string(counter++) + ".png";
    int status = 0;
    // Only import's exit status matters; the PNG it writes is then loaded with gdk-pixbuf.
    run_command("import -window root '" + path + "' 2>&1", &status);
    if (status != 0) return std::nullopt;
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (pixbuf == nullptr) {
        if (error != nullptr) g_error_free(error);
        return std::nullopt;
    }
    Screenshot shot;
    shot.path = path;
    // The screenshot owns this one reference, released by its destructor or handed on by a move.
    shot.m_pixbuf = pixbuf;
    return shot;
}

Screenshot::Screenshot(Screenshot&& other) noexcept
    : path(std::move(other.path)), m_pixbuf(std::exchange(other.m_pixbuf, nullptr)) {}

Screenshot& Screenshot::operator=(Screenshot&& other) noexcept {
    if (this != &other) {
        // The old pixbuf is released before the other's is taken; moving onto itself changes
        // nothing.
        if (m_pixbuf != nullptr) g_object_unref(m_pixbuf);
        path = std::move(other.path);
        m_pixbuf = std::exchange(other.m_pixbuf, nullptr);
    }
    return *this;
}

Screenshot::~Screenshot() {
    if (m_pixbuf != nullptr) g_object_unref(m_pixbuf);
}

std::uint32_t Screenshot::pixel(int x, int y) const {
    if (m_pixbuf == nullptr || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(m_pixbuf) ||
        y >= gdk_pixbuf_get_height(m_pixbuf)) {
        // Above 0xFFFFFF, so it never matches a real colour and close_to() rejects it.
        return 0xFFFFFFFFu;
    }
    const guchar* pixels = gdk_pixbuf_get_pixels(m_pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(m_pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(m_pixbuf);
    // Rows may be padded, so the row stride is used rather than width times channels; with 4
    // channels the alpha byte is ignored.
    const guchar* p = pixels + y * stride + x * channels;
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

bool close_to(std::uint32_t a, std::uint32_t b, int tolerance) {
    // Each channel may differ by at most `tolerance`: 0x102030 against 0x182030 with 8 passes,
    // 0x192030 fails.
    if (a > 0xFFFFFFu || b > 0xFFFFFFu) return false;
    for (int shift : {16, 8, 0}) {
        int ca = static_cast<int>((a >> shift) & 0xFF);
        int cb = static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(ca - cb) > tolerance) return false;
    }
    return true;
}

std::string run_command(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) *status = -1;
        return output;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), got);
    int code = pclose(pipe);
    // The status is -1 when popen failed or the command did not exit normally, for example when a
    // signal ended it.
    if (status != nullptr) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    return output;
}

// ---- HTTP

HttpServer::HttpServer(std::map<std::string, Response> routes) : m_routes(std::move(routes)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, read back below with getsockname.
    address.sin_port = 0;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0) {
        ADD_FAILURE() << "cannot start the HTTP server";
        return;
    }
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Without the stop pipe no server thread starts.
    if (::pipe(m_stop) != 0) return;
    m_thread = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    if (m_stop[1] >= 0) {
        // The byte wakes serve()'s poll on the read end, which ends its loop before the join.
        [[maybe_unused]] ssize_t ignored = ::write(m_stop[1], "x", 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_fd, m_stop[0], m_stop[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> HttpServer::requested() {
    std::lock_guard lock(m_mutex);
    return m_requested;
}

void HttpServer::answer(int client, const std::string& request) {
    std::string path;
    if (auto space = request.find(' '); space != std::string::npos) {
        auto end = request.find(' ', space + 1);
        // The path is the second space-separated token of the request line, query included, so
        // "GET /a.html?x=1 HTTP/1.1" yields "/a.html?x=1", which routes must match exactly.
        path = request.substr(space + 1, end - space - 1);
    }
    {
        std::lock_guard lock(m_mutex);
        // Every request's path is recorded, also for unknown routes.
        m_requested.push_back(path);
    }
    wake_main_loop();  // for a test thread that waits for the request in iterate_until()
    auto found = m_routes.find(path);
    Response response = found != m_routes.end() ? found->second : Response{404, "text/plain", "missing", {}};
    // The reason phrase is always "X"; clients go by the status code and Content-Length.
    std::string head = "HTTP/1.0 " + std::to_string(response.status) + " X\r\nContent-Type: " +
                       response.content_type + "\r\nContent-Length: " + std::to_string(response.body.size()) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // Runs on the server thread before any byte is sent, so every other connection waits while it
    // blocks.
    if (response.before_head) response.before_head();
    std::string all = head + response.body;
    std::size_t sent = 0;
    while (sent < all.size()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the loop resends after
        // partial sends and gives up silently on an error.
        ssize_t n = ::send(client, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

// Every open connection is watched at once: WebKit connects ahead of a navigation and may
// leave that connection idle while the request itself comes on another, so waiting on
// whichever connection came first could hold every later request until the idle one is
// dropped a minute later. Requests are still answered one at a time, in the order they are
// complete.
void HttpServer::serve() {
    struct Connection {
        int fd;
        std::string request;
    };
    std::vector<Connection> open;
    for (;;) {
        // fds[0] is the listener, fds[1] the stop pipe and fds[2 + i] the connection open[i];
        // rebuilt every round.
        std::vector<pollfd> fds{{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        for (const auto& connection : open) fds.push_back({connection.fd, POLLIN, 0});
        // A failed poll, for example one interrupted by a signal, is retried.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        // Any event on the stop pipe ends serving, ahead of pending requests.
        if (fds[1].revents != 0) break;
        // Only the connections polled above: an accepted one joins the next round.
        const std::size_t polled = open.size();
        if ((fds[0].revents & POLLIN) != 0) {
            if (int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); client >= 0) open.push_back({client, {}});
        }
        for (std::size_t i = 0; i < polled; ++i) {
            if (fds[i + 2].revents == 0) continue;
            Connection& connection = open[i];
            char buffer[4096];
            const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (got > 0) connection.request.append(buffer, static_cast<std::size_t>(got));
            // A request is complete at its first blank line; any body is ignored and the
            // connection closes after the answer, on end of file or error, or past 1 MiB.
            const bool complete = connection.request.find("\r\n\r\n") != std::string::npos;
            if (complete) answer(connection.fd, connection.request);
            if (complete || got <= 0 || connection.request.size() > 1024 * 1024) {
                ::close(connection.fd);
                connection.fd = -1;
            }
        }
        // Closed connections are removed only after the loop, so open[i] stays aligned with fds[i
        // + 2] while it runs.
        std::erase_if(open, [](const Connection& connection) { return connection.fd < 0; });
    }
    // Connections still open when the server stops are closed without an answer.
    for (const auto& connection : open) ::close(connection.fd);
}

}  // namespace quillaret::gtk_testing
