// The backend of the real program: GTK 3 windows holding WebKitGTK web views.
//
// Every GTK and WebKit object is touched on the main thread only (the thread that called
// build()). Operations called from other threads are carried out there through MainThread and
// waited for. The window and web-view records below are likewise main-thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/owned.hpp"
#include "platform/load_state.hpp"
#include "platform/platform.hpp"
#include "platform/task_pool.hpp"
#include "platform/url/url.hpp"

namespace quillaret::platform {
class SingleInstanceListener;
}  // namespace quillaret::platform

namespace quillaret::platform::gtk {

// A logical position or length as GTK takes it: in whole units, rounded.
inline int to_logical(double value) { return static_cast<int>(std::lround(value)); }

class GtkBackend;
struct BridgeCallSlot;
struct WindowRecord;

// Something to run once a window has reached a state (shown and framed, maximised): checked at
// each event of the window, run at the latest when the limit passes or the window goes.
struct WindowWait {
    std::function<bool(WindowRecord&)> done;
    std::function<void()> then;
    guint timeout = 0;
    WindowRecord* window = nullptr;
};

// A document that may call through the bridge, as the bridge knows it (bridge.cpp).
struct BridgeDocument {
    std::string label;  // of the web view that shows it
    // The address its calls were last judged by, parsed once rather than on every call.
    std::string page_text;
    std::optional<url::Url> page;
};

struct WindowRecord {
    GtkBackend* backend = nullptr;
    std::string label;
    GtkWidget* window = nullptr;   // GtkWindow
    // GtkLayout holding the web views at their bounds; none in a web-view window, whose one
    // web view fills the window. A layout's own size request does not depend on its children,
    // so web views laid out for a large size never keep the window from shrinking.
    GtkWidget* layout = nullptr;
    // The menu: its accelerators, and the same items as a popup menu (F10), since a visible bar
    // above the web views would push the 40-pixel title-bar page down.
    Owned<GtkAccelGroup> accelerators;
    Owned<GtkWidget> menu;
    gulong menu_key_handler = 0;
    bool webview_window = false;
    WindowEventHandler handler;
    // What the last events reported, so that only changes are reported.
    std::optional<PhysicalSize> reported_size;
    std::optional<PhysicalPosition> reported_position;
    int reported_scale = 1;
    // What the newest configure event said, reported at once unless reports are held.
    std::optional<PhysicalSize> configured_size;
    std::optional<PhysicalPosition> configured_position;
    unsigned configure_count = 0;  // configure events seen, for waits on the next one
    // Our own maximise request is outstanding: its configure events are held until GDK knows
    // the window is maximised (or the hold times out), so that no handler sees the maximised
    // size while the window still looks normal. The source ends a hold nobody else ends.
    bool reports_held = false;
    guint hold_timeout = 0;
    bool on_screen = false;  // between the window's map and unmap events
    GdkWindowState state = GdkWindowState(0);
    std::vector<std::string> webviews;  // labels, in the order they were added
    // The window's own title bar: a header bar holding the title-bar web view, the menu button
    // and GTK's window buttons, drawn by the program instead of the window manager. Its height
    // counts as part of the client area, as the web views are laid out below it.
    GtkWidget* header = nullptr;
    GtkWidget* menu_button = nullptr;
    std::string titlebar_view;
    int titlebar_height = 0;
    std::optional<LogicalSize> min_inner_size;
    std::vector<std::unique_ptr<WindowWait>> waits;
    bool dead = false;                  // destroyed; the record waits to be freed
};

struct WebviewRecord {
    GtkBackend* backend = nullptr;
    std::string label;
    std::string window_label;
    WebKitWebView* view = nullptr;
    Owned<WebKitUserContentManager> content;
    NavigationHook on_navigation;
    NewWindowHook on_new_window;
    DownloadHook on_download;
    // The identity of the document the view shows now, by which the bridge tells its calls:
    // made when the document commits, handed to that document's bridge world only, and
    // forgotten when the next one commits. Empty before the first commit.
    std::string document_identity;
    // Its loads: what is under way, the document shown, the first page (load_state.hpp).
    LoadState load{false};
    // The timers the load state asks for: the held first page's, and the way back's from a
    // refused document.
    guint hold_timer = 0;
    guint restore_timer = 0;
    // Tells this view from another made later under the same label.
    std::uint64_t serial = 0;
    // Set for a view created for a page's window.open: the window takes the page's requested
    // geometry once WebKit knows it (ready-to-show).
    bool apply_requested_geometry = false;
    // The view this one was created as related to (for window.open), compared by identity only.
    const WebKitWebView* related_to = nullptr;
    bool dead = false;
};

// Adds a script that runs in the view's top document before the document's own, in the script
// world named `world`, or in the page's own world when none is named.
void add_document_start_script(WebviewRecord& record, const std::string& source,
                               const char* world = nullptr);

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
public:
    // The save panel: called on the main thread with the label of the window it belongs to,
    // that window (null when it is not open), the proposed file name and the function that gives
    // the user's answer (callable once, from any thread); the answer then takes the usual way to
    // the caller's callback.
    using SavePanel = std::function<void(const std::string& window, GtkWindow* parent, const std::string& file_name,
                                         std::function<void(std::optional<SaveDestination>)> answer)>;
    // The desktop's own save dialog.
    static SavePanel native_save_panel();

    // The backend to hand to an application. An application handle may be let go last by any
    // thread (a task, a page command's responder, the answer to a save dialog), but GTK and
    // WebKit objects may only be released on the main thread: let go elsewhere, the backend is
    // destroyed by the main loop's next pass, or, after the process's last loop, by its end.
    // `save_panel` stands in for the desktop's dialog (tests and benchmarks); none: the desktop's.
    static std::shared_ptr<GtkBackend> create(SavePanel save_panel = {});
    // For a backend that never leaves the main thread.
    explicit GtkBackend(SavePanel save_panel = {});
    ~GtkBackend() override;

    Result<void> build(App& app, BuildConfig config) override;
    int run(App& app, RunEventHandler on_run_event) override;
    void request_exit(int status) override;

    bool is_main_thread() const override;
    bool post_to_main(std::function<void()> work) override;
    void spawn(std::function<void()> work) override;

    Result<void> create_window(const WindowConfig& config) override;
    bool has_window(std::string_view label) override;
    Result<void> set_window_event_handler(std::string_view label,
                                          WindowEventHandler handler) override;
    using Backend::maximize_window;
    using Backend::show_window;
    Result<void> show_window(std::string_view label, std::function<void()> then) override;
    Result<void> focus_window(std::string_view label) override;
    Result<void> unminimize_window(std::string_view label) override;
    Result<void> maximize_window(std::string_view label, std::function<void()> then) override;
    Result<void> unmaximize_window(std::string_view label) override;
    Result<bool> is_maximized(std::string_view label) override;
    Result<bool> is_minimized(std::string_view label) override;
    Result<double> scale_factor(std::string_view label) override;
    Result<PhysicalSize> inner_size(std::string_view label) override;
    Result<PhysicalSize> outer_size(std::string_view label) override;
    Result<PhysicalPosition> inner_position(std::string_view label) override;
    Result<PhysicalPosition> outer_position(std::string_view label) override;
    Result<void> set_inner_size(std::string_view label, PhysicalSize size) override;
    Result<void> set_outer_position(std::string_view label, PhysicalPosition pos) override;
    Result<std::vector<Monitor>> available_monitors(std::string_view label) override;

    Result<void> add_webview(std::string_view window_label, const WebviewConfig& config) override;
    Result<void> create_webview_window(const WindowConfig& window,
                                       const WebviewConfig& webview) override;
    bool has_webview(std::string_view label) override;
    Result<void> set_webview_bounds(std::string_view label, LogicalPosition position,
                                    LogicalSize size) override;
    Result<void> eval(std::string_view label, std::string_view script) override;
    Result<void> navigate(std::string_view label, const url::Url& url) override;
    Result<void> print(std::string_view label) override;
    Result<void> reload(std::string_view label) override;

    Result<void> set_menu_bar(const MenuBar& bar, MenuEventHandler on_menu_event) override;

    void show_save_dialog(std::string window, std::string file_name, SaveDialogCallback callback) override;
    void show_message(std::string window, std::string text, std::string detail,
                      std::function<void()> closed) override;
    void open_url(std::string_view url, OpenUrlDone done) override;
    Result<std::vector<std::string>> launch_urls() override;
    void on_open_urls(OpenUrlHandler handler) override;

    Result<std::filesystem::path> app_config_dir() override;
    Result<std::filesystem::path> app_cache_dir() override;
    std::filesystem::path temp_dir() override;

    // ---- for the other files of this backend (main thread only)
    WindowRecord* find_window(std::string_view label);
    WebviewRecord* find_webview(std::string_view label);
    // The same lookups, with an error that names what is missing.
    Result<WindowRecord*> window_named(std::string_view label);
    Result<WebviewRecord*> webview_named(std::string_view label);

    // Runs `work` (returning a Result) on the main thread and waits for its result; directly
    // when called there. Once the loop has ended, `work` does not run and the result says so.
    template <typename F>
    std::invoke_result_t<F&> on_main(F&& work) {
        using R = std::invoke_result_t<F&>;
        return m_main.call(std::forward<F>(work), R(fail("the event loop has ended")));
    }
    // Runs `work` with the record of the window labelled `label`, on the main thread.
    template <typename F>
    std::invoke_result_t<F&, WindowRecord&> with_window(std::string_view label, F&& work) {
        return on_main([&]() -> std::invoke_result_t<F&, WindowRecord&> {
            auto record = window_named(label);
            if (!record) return std::unexpected(std::move(record.error()));
            return work(**record);
        });
    }
    // Runs `work` with the record of the web view labelled `label`, on the main thread.
    template <typename F>
    std::invoke_result_t<F&, WebviewRecord&> with_webview(std::string_view label, F&& work) {
        return on_main([&]() -> std::invoke_result_t<F&, WebviewRecord&> {
            auto record = webview_named(label);
            if (!record) return std::unexpected(std::move(record.error()));
            return work(**record);
        });
    }
    WebviewRecord* find_webview(WebKitWebView* view);
    const BuildConfig& config() const { return m_config; }
    // An object that lives exactly as long as this backend. Signal handlers of objects that may
    // outlive it (the web context, content managers) are connected with g_signal_connect_object
    // and this object as their data, so that they go when the backend goes.
    GObject* lifetime() const { return m_lifetime.get(); }
    static GtkBackend& of_lifetime(gpointer lifetime);
    // The application being run; none before build() and after run() (main thread only).
    bool has_app() const { return m_app.has_value(); }
    App& app() { return *m_app; }
    MainThread& main_thread() { return m_main; }
    // The same, for threads that may still hand work over after the backend has gone: the queue
    // outlives the backend and refuses the work then (the backend closes it when it goes).
    std::shared_ptr<MainThread> shared_main_thread() const { return m_main_shared; }

    // Web views (webviews.cpp).
    Result<WebviewRecord*> make_webview(WindowRecord& window, const WebviewConfig& config);
    void forget_webview(WebviewRecord& record);
    // Carries out what the view's load state asked for (navigation.cpp).
    void carry_out(WebviewRecord& record, const LoadStep& step);

    // The bridge (bridge.cpp).
    void attach_bridge(WebviewRecord& record);
    // A document committed in the view: it gets a new identity, the one before is forgotten.
    void begin_document(WebviewRecord& record);
    // Hands the current document its identity (again).
    void send_document_identity(WebviewRecord& record);
    // The view is gone: none of its documents is admitted any more.
    void end_documents(WebviewRecord& record);
    BridgeDocument* find_bridge_document(std::string_view identity);
    void queue_bridge_call(std::shared_ptr<BridgeCallSlot> slot);
    void drain_bridge_calls();

    // Windows (windows.cpp).
    Result<WindowRecord*> make_window(const WindowConfig& config, bool webview_window);
    void report(WindowRecord& window, const WindowEvent& event);
    void window_destroyed(WindowRecord& window);
    // Cuts the window off from this backend: its handlers, timers, waits and menu.
    void detach_window(WindowRecord& window);
    void apply_menu_bar(WindowRecord& window);
    // Takes the window's menu and its accelerators away.
    void drop_menu(WindowRecord& window);
    // Gives the window's menu to its menu button, or to the window itself when it has none.
    void attach_menu(WindowRecord& window);
    struct MenuState;
    std::shared_ptr<MenuState> menu_state() const;
    std::vector<GtkWidget*> all_windows();
    double scale_of(const WindowRecord& window) const;
    // Runs `then` (queued, on the main thread) once `done` holds for the window, the window is
    // gone or `limit` has passed, whichever comes first. Main thread only; returns at once.
    void when_window(WindowRecord& window, std::function<bool(WindowRecord&)> done,
                     std::function<void()> then, std::chrono::milliseconds limit);
    // Runs the waits of the window whose condition holds now.
    void settle_waits(WindowRecord& window);
    void finish_wait(WindowWait& wait);
    // The title bar's web view goes into the window's header bar.
    void install_titlebar(WindowRecord& window, WebviewRecord& view, int height);
    // Puts a web view of a window's layout at its bounds, given from the top of the window's
    // client area (the title bar included).
    void place_webview(WindowRecord& window, WebviewRecord& view, LogicalPosition position,
                       LogicalSize size);

private:
    Result<void> start_services();
    void ensure_web_context();
    // Ends the loop; with `send_exit_requested`, first sends the exit-requested event, as when
    // the last window closes.
    void finish_loop(bool send_exit_requested);
    void schedule_reap();

    std::shared_ptr<MainThread> m_main_shared = std::make_shared<MainThread>();
    MainThread& m_main = *m_main_shared;
    Owned<GObject> m_lifetime;
    SavePanel m_save_panel;
    std::unique_ptr<TaskPool> m_tasks;
    std::optional<App> m_app;
    BuildConfig m_config;
    bool m_built = false;
    RunEventHandler m_on_run_event;
    Owned<GMainLoop> m_loop;
    std::atomic<int> m_exit_status{0};
    bool m_exit_requested_sent = false;

    std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> m_windows;
    std::map<std::string, std::unique_ptr<WebviewRecord>, std::less<>> m_webviews;
    // Records of destroyed windows and web views, freed from an idle callback: the code that
    // destroyed them may still be running further up the stack.
    std::vector<std::unique_ptr<WindowRecord>> m_dead_windows;
    std::vector<std::unique_ptr<WebviewRecord>> m_dead_webviews;
    guint m_reap_source = 0;  // the idle that frees them, while one is pending
    Owned<WebKitWebContext> m_context;
    std::map<std::string, BridgeDocument, std::less<>> m_documents;  // by identity
    // Admitted calls in the order they arrived, handed on as their arguments are ready.
    std::deque<std::shared_ptr<BridgeCallSlot>> m_bridge_calls;

    // Menus (menus.cpp).
    std::shared_ptr<MenuState> m_menu;

    // Services.
    std::vector<std::string> m_arguments;  // argv of this process
    std::vector<std::string> m_deep_link_schemes;
    std::unique_ptr<SingleInstanceListener> m_single_instance;
};

}  // namespace quillaret::platform::gtk
