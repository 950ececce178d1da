#include "platform/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/boundary.hpp"
#include "platform/gtk/appearance.hpp"
#include "platform/gtk/deep_links.hpp"
#include "platform/gtk/menus.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"

namespace quillaret::platform {

std::shared_ptr<Backend> make_default_backend() { return gtk::GtkBackend::create(); }

}  // namespace quillaret::platform

namespace quillaret::platform::gtk {

namespace {

// The arguments this process was started with. The program's entry point does not pass argv
// on, and the kernel keeps an exact copy: NUL-separated, as the process received it.
std::vector<std::string> read_process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string current_directory() {
    std::string buffer(4096, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.c_str();
        if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

void set_default_icon(std::span<const std::uint8_t> rgba) {
    constexpr int side = 32;
    if (rgba.size() != static_cast<std::size_t>(side * side * 4)) return;
    Owned<GBytes> bytes = take(g_bytes_new(rgba.data(), rgba.size()));
    Owned<GdkPixbuf> icon = take(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE,
                                                           8, side, side, side * 4));
    if (icon) gtk_window_set_default_icon(icon.get());
}

}  // namespace

namespace {
constexpr const char* lifetime_key = "quillaret-backend";
}  // namespace

GtkBackend::GtkBackend(SavePanel save_panel)
    : m_lifetime(take(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)))),
      m_save_panel(save_panel ? std::move(save_panel) : native_save_panel()) {
    g_object_set_data(m_lifetime.get(), lifetime_key, this);
}

std::shared_ptr<GtkBackend> GtkBackend::create(SavePanel save_panel) {
    return std::shared_ptr<GtkBackend>(new GtkBackend(std::move(save_panel)), [](GtkBackend* backend) {
        if (backend->m_main.is_current()) {
            delete backend;
            return;
        }
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                delete static_cast<GtkBackend*>(data);
                return G_SOURCE_REMOVE;
            },
            backend, nullptr);
    });
}

GtkBackend& GtkBackend::of_lifetime(gpointer lifetime) {
    return *static_cast<GtkBackend*>(g_object_get_data(G_OBJECT(lifetime), lifetime_key));
}

GtkBackend::~GtkBackend() {
    // Work handed over from here on is refused, and what is queued is dropped unrun: it would
    // run with a backend that is gone.
    m_main.close();
    // Nothing may call into this backend once it is gone. The handlers and timers of its windows
    // and views hold their records, which go now; the menus' items and the reaping idle hold the
    // backend itself; the handlers connected with the lifetime object go with it.
    if (m_reap_source != 0) g_source_remove(m_reap_source);
    for (auto& [label, record] : m_webviews) {
        g_signal_handlers_disconnect_by_data(record->view, record.get());
    }
    // Windows still open close with it, unreported: nobody is left to tell.
    for (auto& [label, record] : m_windows) {
        detach_window(*record);
        gtk_widget_destroy(record->window);
    }
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

Result<void> GtkBackend::build(App& app, BuildConfig config) {
    m_main.adopt_current_thread();
    if (m_built) return fail("the application is already built");
    m_app.emplace(app);
    m_config = std::move(config);
    m_arguments = read_process_arguments();

    // GTK is given the program name alone: the arguments belong to the program (links of its
    // scheme, say), and none of them may change how GTK starts.
    std::string program = m_arguments.empty() ? std::string("quillaret-desktop") : m_arguments[0];
    char* argv_storage[] = {program.data(), nullptr};
    char** argv = argv_storage;
    int argc = 1;
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        std::string message = "failed to initialize GTK: cannot open display";
        if (display != nullptr && *display != '\0') {
            message += ' ';
            message += display;
        }
        return fail(message);
    }
    m_built = true;
    m_loop = take(g_main_loop_new(nullptr, FALSE));
    m_tasks = std::make_unique<TaskPool>(4);
    set_default_icon(m_config.default_window_icon);
    follow_desktop_appearance();
    return start_services();
}

Result<void> GtkBackend::start_services() {
    for (const Service& service : m_config.services) {
        if (const auto* single = std::get_if<SingleInstanceService>(&service)) {
            SingleInstanceMessage message{m_arguments, current_directory()};
            // The listener's thread only queues the message: the handler runs on the main
            // thread in one piece, so that the windows it looks at cannot change between its
            // steps, and the listener never waits for the main thread.
            auto on_message = [this, handler = single->on_second_instance](
                                  SingleInstanceMessage received) {
                if (!handler) return;
                m_main.post([this, handler, received = std::move(received)]() mutable {
                    if (!m_app) return;
                    App handle = *m_app;
                    handler(handle, std::move(received.args), std::move(received.cwd));
                });
            };
            auto started = claim_single_instance(m_config.identifier, message, on_message);
            if (!started) return std::unexpected(started.error());
            if (started->handed_over) {
                // Another instance has the arguments now; this process has nothing left to do.
                std::exit(0);
            }
            m_single_instance = std::move(started->listener);
        } else if (const auto* deep = std::get_if<DeepLinkService>(&service)) {
            for (const std::string& scheme : deep->schemes) m_deep_link_schemes.push_back(scheme);
        }
        // The URL opener and the save dialog need nothing set up; the opener adds no script to
        // pages, whatever its settings say: links are the navigation hook's business.
    }
    return {};
}

int GtkBackend::run(App& app, RunEventHandler on_run_event) {
    if (!m_built || m_loop == nullptr) return 1;
    m_on_run_event = std::move(on_run_event);
    m_main.adopt_current_thread();

    // The setup step runs first, before any other queued work and before the ready event.
    struct Start {
        GtkBackend* self;
        App app;
    };
    auto* start = new Start{this, app};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* begin = static_cast<Start*>(data);
            GtkBackend* self = begin->self;
            if (self->m_config.setup) {
                // A setup that throws has failed like one that returns its error.
                Result<void> done = guard_boundary(
                    "boot", "the start-up step", [&] { return self->m_config.setup(begin->app); },
                    Result<void>(fail("the start-up step failed unexpectedly")));
                if (!done) exit_with_setup_error(done.error());
            }
            if (self->m_on_run_event) {
                guard_boundary("boot", "the ready event",
                               [&] { self->m_on_run_event(begin->app, RunEvent::ready); });
            }
            return G_SOURCE_REMOVE;
        },
        start, [](gpointer data) { delete static_cast<Start*>(data); });

    // A session ending, Ctrl+C in a terminal or a plain kill end the program as closing its
    // window does, with its exit events; the handlers run on the loop, not in the signal.
    std::array<guint, 3> signal_sources{};
    constexpr std::array<int, 3> ending_signals{SIGTERM, SIGINT, SIGHUP};
    for (std::size_t i = 0; i < ending_signals.size(); ++i) {
        signal_sources[i] = g_unix_signal_add(
            ending_signals[i],
            [](gpointer data) -> gboolean {
                static_cast<GtkBackend*>(data)->finish_loop(true);
                return G_SOURCE_CONTINUE;
            },
            this);
    }

    g_main_loop_run(m_loop.get());

    for (guint source : signal_sources) {
        if (source != 0) g_source_remove(source);
    }
    // From here on nothing more runs on the main thread through the queue: threads waiting
    // for the main thread get their failure instead of waiting forever.
    m_main.close();
    if (m_on_run_event) m_on_run_event(app, RunEvent::exit);
    // A later launch finds no socket or lock of this process left behind.
    m_single_instance.reset();
    // The application handle holds this backend: kept beyond the run, the two would keep each
    // other alive for good.
    m_on_run_event = {};
    m_app.reset();
    return m_exit_status.load();
}

void GtkBackend::finish_loop(bool send_exit_requested) {
    if (send_exit_requested && !m_exit_requested_sent) {
        m_exit_requested_sent = true;
        if (m_on_run_event && m_app) {
            App handle = *m_app;
            m_on_run_event(handle, RunEvent::exit_requested);
        }
    }
    if (m_loop) g_main_loop_quit(m_loop.get());
}

void GtkBackend::request_exit(int status) {
    m_exit_status.store(status);
    // Queued, also from the main thread: work queued before the request still runs, and a
    // request made before the loop runs still ends it once it does.
    m_main.post([this] { finish_loop(false); });
}

// ---------------------------------------------------------------------------------------------
// Threads

bool GtkBackend::is_main_thread() const { return m_main.is_current(); }

bool GtkBackend::post_to_main(std::function<void()> work) { return m_main.post(std::move(work)); }

void GtkBackend::spawn(std::function<void()> work) {
    if (!m_tasks) m_tasks = std::make_unique<TaskPool>(4);
    m_tasks->spawn(std::move(work));
}

// ---------------------------------------------------------------------------------------------
// Services

void GtkBackend::open_url(std::string_view text, OpenUrlDone done) {
    // A refusal is given on the main thread: at once there, queued from anywhere else.
    auto refuse = [&](Error error) {
        if (!done) return;
        if (m_main.is_current()) return done(std::unexpected(std::move(error)));
        m_main.post([done, error = std::move(error)] { done(std::unexpected(error)); });
    };
    auto parsed = url::Url::parse(text);
    if (!parsed) return refuse(Error{"Invalid URL: " + std::string(url::describe(parsed.error()))});
    // Local files are never handed to the desktop: a page could otherwise make the system open
    // (and, for some file types, run) whatever lies on the disk.
    if (parsed->scheme() == "file") return refuse(Error{"refusing to open a local file: URL"});
    // Started from the main thread and never waited for: finding and starting the handler may
    // connect to the session bus or ask a portal, which can take long or never answer. GIO
    // answers on this thread's loop; the callback holds the caller's `done` alone, never this
    // backend.
    auto start = [href = parsed->str(), done = std::move(done)] {
        g_app_info_launch_default_for_uri_async(
            href.c_str(), nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<OpenUrlDone> answer(static_cast<OpenUrlDone*>(data));
                GError* error = nullptr;
                Result<void> outcome;
                if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                    Owned<GError> held = take(error);
                    outcome = fail(held ? held->message : "unknown error");
                }
                if (*answer) {
                    guard_boundary("external", "the system opener's answer", [&] { (*answer)(std::move(outcome)); });
                }
            },
            new OpenUrlDone(done));
    };
    if (m_main.is_current()) return start();
    m_main.post(std::move(start));
}

Result<std::vector<std::string>> GtkBackend::launch_urls() {
    if (m_arguments.size() <= 1) return std::vector<std::string>{};
    std::vector<std::string> args(m_arguments.begin() + 1, m_arguments.end());
    return urls_of_schemes(args, m_deep_link_schemes);
}

void GtkBackend::on_open_urls(OpenUrlHandler) {
    // There is no such event here: links opened while the program runs arrive as a second
    // launch (the desktop starts the program again with the link), which the single-instance
    // service hands over. The handler would never be called, so it is not kept.
}

Result<std::filesystem::path> GtkBackend::app_config_dir() {
    return paths::config_dir(m_config.identifier, paths::process_environment());
}

Result<std::filesystem::path> GtkBackend::app_cache_dir() {
    return paths::cache_dir(m_config.identifier, paths::process_environment());
}

std::filesystem::path GtkBackend::temp_dir() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : path;
}

}  // namespace quillaret::platform::gtk
