// An in-memory backend for tests: it records what the shell asked of it, keeps a simple model
// of windows and web views whose state a test can read and set, lets a test drive events, and
// can be told to fail any operation.
#pragma once

#include <atomic>
#include <deque>
#include <thread>

#include "platform/platform.hpp"

namespace quillaret::platform::headless {

struct WindowState {
    WindowConfig config;
    bool visible = false;
    bool maximized = false;
    bool minimized = false;
    bool focused = false;
    double scale = 1.0;
    PhysicalSize inner_size{1280, 840};
    // The native frame: the outer rectangle is the inner one grown by these insets.
    std::uint32_t frame_top = 37;
    std::uint32_t frame_side = 0;
    PhysicalPosition outer_position{100, 50};
    // When set, inner_position reports this instead of what the frame insets give: for frames
    // whose inner area starts above their outer top, or below their bottom.
    std::optional<PhysicalPosition> reported_inner_position;
    WindowEventHandler handler;
};

struct WebviewState {
    std::string window;
    WebviewConfig config;
    LogicalPosition position;
    LogicalSize size;
    std::string current_url;  // what the web view shows now
    std::vector<std::string> evaluated;
    std::vector<std::string> navigated;
    int prints = 0;
};

struct SaveDialogRequest {
    std::string window;
    std::string file_name;
    SaveDialogCallback callback;
};

// A message shown over a window; a test closes it by running `closed`.
struct MessageRequest {
    std::string window;
    std::string text;
    std::string detail;
    std::function<void()> closed;
};

class HeadlessBackend final : public Backend {
public:
    HeadlessBackend();
    ~HeadlessBackend() override;

    // ---- what the shell asked, in order: "create_window main", "add_webview main titlebar",
    // "show_window main", "eval content <script>", ... (queries are not recorded)
    std::vector<std::string> calls() const;
    void clear_calls();

    // ---- failures: every later call of `operation` (the Backend method's name, e.g.
    // "inner_size") fails with `message`; with a label, only calls for that label do.
    void fail(std::string operation, std::string message = "injected failure",
              std::string label = {});
    void clear_failures();
    // Like fail, but every later call of `operation` throws std::runtime_error(message): an
    // operation that aborts instead of reporting an error.
    void throw_on(std::string operation, std::string message = "injected exception",
                  std::string label = {});

    // ---- the model, for tests to read and change (take the lock through with_state)
    std::map<std::string, WindowState, std::less<>> windows;
    std::map<std::string, WebviewState, std::less<>> webviews;
    std::vector<Monitor> monitors{{"screen-0", {0, 0}, {1920, 1080}, 1.0}};
    double default_scale = 1.0;  // the scale factor of windows created from now on
    // When set, maximize_window also gives the window this inner size (the work area).
    std::optional<PhysicalSize> maximized_inner_size;
    std::vector<std::string> opened_urls;
    std::vector<std::string> launch_url_list;
    OpenUrlHandler open_url_handler;
    std::vector<SaveDialogRequest> save_dialogs;
    std::vector<MessageRequest> messages;
    std::optional<MenuBar> menu_bar;
    MenuEventHandler menu_handler;
    std::filesystem::path config_dir;  // empty: app_config_dir fails
    std::filesystem::path cache_dir;   // empty: app_cache_dir fails
    std::filesystem::path temporary_dir = std::filesystem::temp_directory_path();
    BuildConfig build_config;
    std::vector<int> exit_requests;
    bool loop_ended = false;  // post_to_main refuses work once set

    // Runs `fn` with the model locked (worker threads may use the backend at the same time).
    template <class F>
    decltype(auto) with_state(F&& fn) {
        std::lock_guard lock(m_mutex);
        return fn(*this);
    }

    // ---- driving events
    // The event loop's start: the setup step once, then the ready run event.
    Result<void> ready(App& app);
    void run_event(App& app, RunEvent event);
    // Delivers a window event to the window's handler. Resize and move also update the model.
    void window_event(std::string_view window, const WindowEvent& event);
    // The user closes a window: close request, the window and its web views go, and when it
    // was the last window the application is asked to exit and exits.
    void close_window(App& app, std::string_view window);
    // A page in `webview` starts a navigation (by default: the user clicks a link in the top
    // document); the web view follows it when the hook allows.
    bool page_navigation(std::string_view webview, const url::Url& url,
                         const NavigationContext& context = {NavigationTarget::top_document, true, false});
    NewWindowAnswer page_new_window(std::string_view webview, const url::Url& url, WindowFeatures features = {},
                                    const NavigationContext& context = {NavigationTarget::unknown, true, false});
    // A download event of a page in `webview`; a finished event without a window gets the web
    // view's window.
    bool download_event(std::string_view webview, DownloadEvent& event);
    void menu_event(std::string_view id, std::string_view window = "main");
    // A page in `webview` calls a command through the bridge; `args` none means raw bytes.
    // Returns the responder's answer once it has been given (ok, value).
    struct Answer {
        bool ok = false;
        nlohmann::json value;
    };
    std::shared_ptr<std::optional<Answer>> invoke(App& app, std::string_view webview,
                                                  std::string command,
                                                  std::optional<nlohmann::json> args);
    // Runs the work queued for the main thread until none is left.
    void run_main_queue();
    // Waits for every task spawned so far (and those they spawn).
    void join_tasks();
    // How many tasks have been spawned since the backend was made.
    std::size_t tasks_spawned() const;

    // ---- Backend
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

private:
    std::optional<Error> injected(std::string_view operation, std::string_view label) const;
    void record(std::string entry);
    WindowState* window(std::string_view label);

    mutable std::recursive_mutex m_mutex;
    std::vector<std::string> m_calls;
    struct Failure {
        std::string operation;
        std::string label;
        std::string message;
        bool throws = false;
    };
    std::vector<Failure> m_failures;
    std::deque<std::function<void()>> m_main_queue;
    std::mutex m_tasks_mutex;
    std::vector<std::thread> m_tasks;
    std::atomic<std::size_t> m_tasks_spawned{0};
    std::thread::id m_main_thread;
    RunEventHandler m_on_run_event;
    bool m_setup_done = false;
};

}  // namespace quillaret::platform::headless
