// The platform layer: the one interface through which the shell's own logic reaches windows,
// web views, menus, dialogs, the system's URL opener, deep links, the single-instance service,
// the per-user folders, the command bridge and the task runtime.
//
// Two backends implement `Backend`: gtk/ (GTK 3 + WebKitGTK 4.1) for the real program and
// headless/ for tests, which records what was asked of it and lets a test drive events and
// inject failures. Nothing outside src/platform/ includes a GTK, WebKit or libcurl header.
//
// Threads: every Backend operation may be called from any thread. Operations on windows, web
// views and menus run on the main thread; a call from another thread is carried out there and
// waited for. Hooks and handlers that the shell registers are called on the main thread, except
// the save dialog's answer (its own thread).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"

namespace quillaret::platform {

// ---------------------------------------------------------------------------------------------
// Errors

// A platform failure; `message` is its display text, passed on to pages unchanged.
struct Error {
    std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

// ---------------------------------------------------------------------------------------------
// Geometry. Logical units are physical pixels divided by the window's scale factor.

struct LogicalPosition {
    double x = 0;
    double y = 0;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
};
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct Monitor {
    std::string name;
    PhysicalPosition position;  // the whole screen, not the work area
    PhysicalSize size;
    double scale_factor = 1.0;
};

// ---------------------------------------------------------------------------------------------
// Events

enum class RunEvent { ready, exit_requested, exit };

struct WindowResized {
    PhysicalSize size;  // new inner size
};
struct WindowMoved {
    PhysicalPosition position;  // new outer position
};
struct WindowScaleFactorChanged {
    double scale_factor = 1.0;
    PhysicalSize inner_size;
};
struct WindowCloseRequested {};
struct WindowDestroyed {};
struct WindowFocused {
    bool focused = false;
};
using WindowEvent = std::variant<WindowResized, WindowMoved, WindowScaleFactorChanged,
                                 WindowCloseRequested, WindowDestroyed, WindowFocused>;

// ---------------------------------------------------------------------------------------------
// Web views

// What a web view loads first: a page of the embedded page table by its application-relative
// path ("titlebar.html" serves the entry "/titlebar.html" as app://localhost/titlebar.html), or
// an absolute URL.
struct WebviewUrl {
    enum class Kind { app, external };
    Kind kind = Kind::app;
    std::string value;

    static WebviewUrl app_page(std::string path) { return {Kind::app, std::move(path)}; }
    static WebviewUrl external(std::string url) { return {Kind::external, std::move(url)}; }
};

// The backend's handle on the web view that asked for a new window. A web-view window created
// for the request must be given it back so that the page's window.open receives the new view;
// each backend derives its own, and refuses a handle that is not one of its own.
struct RelatedView {
    virtual ~RelatedView() = default;
};

// The window features of a page's new-window request.
struct WindowFeatures {
    std::optional<LogicalPosition> position;
    std::optional<LogicalSize> size;
    std::shared_ptr<RelatedView> related;
};

// A new-window hook answers with the label of the window it created for the request (its web
// view becomes the target of the page's request), or with nothing to deny it.
struct NewWindowAnswer {
    std::optional<std::string> created_window;

    static NewWindowAnswer deny() { return {}; }
    static NewWindowAnswer create(std::string window_label) { return {std::move(window_label)}; }
};

// A download the web view is about to start: the hook may replace `destination`.
struct DownloadRequested {
    std::string url;
    std::filesystem::path destination;
};
// A download that ended, with or without success; `path` is where the file was written (none
// when the download ended before it had a destination). `window` is the label of the window
// whose page started it.
struct DownloadFinished {
    std::string url;
    std::optional<std::filesystem::path> path;
    bool success = false;
    std::string window;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

// Which document a navigation is for, as far as the web view can tell.
enum class NavigationTarget : std::uint8_t {
    // The window's own top document: the engine said so (the main frame's response, or the
    // main frame's attempt at an address it cannot show), or the shell itself loads it.
    top_document,
    // Not known: the engine does not say, when a navigation is requested, which frame asked.
    unknown,
    // Not the top document's own navigation: a frame's, or one of the top document that a
    // frame started (the focus was in a frame, or the document offers no such link or form).
    frame,
};

// What the web view knows of one navigation it puts to the navigation hook.
struct NavigationContext {
    NavigationTarget target = NavigationTarget::unknown;
    bool user_initiated = false;  // started by the user: a click, a form, a key
    bool shell_load = false;      // the shell loads it (first page, deep link, menu, hand-over)
};

// true: load the URL in the web view; false: refuse the navigation.
using NavigationHook = std::function<bool(const url::Url&, const NavigationContext&)>;
// `context` says whether the user started the request (its target is `unknown`, or, for an
// address the view cannot load, whether the window's top document asked for it).
using NewWindowHook = std::function<NewWindowAnswer(const url::Url&, const NavigationContext&, WindowFeatures)>;
// true lets a requested download go ahead; the answer to a finished event is ignored.
using DownloadHook = std::function<bool(DownloadEvent&)>;

struct WindowConfig {
    std::string label;
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalPosition> position;
    bool visible = true;
};

struct WebviewConfig {
    std::string label;
    WebviewUrl url;
    // Bounds inside the window, for web views added to a window; a web-view window's single
    // web view fills its window.
    LogicalPosition position;
    LogicalSize size;
    // Injected at document start into the top frame only.
    std::optional<std::string> initialization_script;
    NavigationHook on_navigation;  // empty: every navigation is allowed
    NewWindowHook on_new_window;   // empty: every new-window request is denied
    DownloadHook on_download;      // empty: downloads are refused
    std::shared_ptr<RelatedView> related;  // WindowFeatures::related of the request, if any
    // The web view is the window's title bar, drawn in place of the window manager's: it spans
    // the window's top at its bounds' height, beside the window buttons and the menu button.
    // Set it before the window is first shown.
    bool window_titlebar = false;
};

// ---------------------------------------------------------------------------------------------
// Menus

enum class PredefinedMenuItem {
    separator,
    about,
    hide,
    hide_others,
    show_all,
    quit,
    close_window,
    undo,
    redo,
    cut,
    copy,
    paste,
    select_all,
    minimize,
    maximize,
};

struct MenuItem {
    // A custom item: `id` is reported in menu events. A predefined item: the platform's native
    // item of that kind; `text` replaces its default text when not empty.
    std::variant<std::string, PredefinedMenuItem> kind;
    std::string text;
    std::string accelerator;  // "CmdOrCtrl+P" notation; empty for none

    static MenuItem custom(std::string id, std::string text, std::string accelerator = {}) {
        return {std::move(id), std::move(text), std::move(accelerator)};
    }
    static MenuItem predefined(PredefinedMenuItem item, std::string text = {}) {
        return {item, std::move(text), {}};
    }
    static MenuItem separator() { return {PredefinedMenuItem::separator, {}, {}}; }
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct MenuBar {
    std::vector<Menu> menus;
};

// ---------------------------------------------------------------------------------------------
// Embedded pages: the local pages compiled into the program, brotli-compressed, served
// decompressed as "text/html; charset=utf-8" under app://localhost.

inline constexpr std::string_view local_page_scheme = "app";
inline constexpr std::string_view local_page_host = "localhost";

struct EmbeddedPage {
    std::string_view key;  // "/titlebar.html"
    std::span<const std::uint8_t> brotli;
};
using PageTable = std::span<const EmbeddedPage>;

// The decompressed bytes of the entry `key`, or none when the table has no such key or the
// entry does not decompress.
std::optional<std::string> load_page(PageTable pages, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Command bridge

class App;

// One-shot answer to a page's call; safe to use from any thread. A responder that is dropped
// without answering rejects the call, so a page's promise never hangs.
class Responder {
public:
    using Sink = std::function<void(bool ok, nlohmann::json value)>;

    Responder() = default;
    explicit Responder(Sink sink);

    void resolve(nlohmann::json value) const;
    void reject(nlohmann::json value) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

struct Invoke;
// Returns true when it answered (or will answer) the call through its responder; false for a
// name it does not know, which the bridge then rejects with "Command {} not found".
using CommandHandler = std::function<bool(Invoke&)>;

// What the command authority is asked for every call. `page` is the web view's current page,
// established on the native side at the time of the call.
struct CallSite {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    const url::Url* page = nullptr;  // none when the web view shows no parseable URL
};
// nullopt admits the call; a text refuses it with that rejection.
using Authorize = std::function<std::optional<std::string>(const CallSite&)>;

// ---------------------------------------------------------------------------------------------
// Services and build settings

using SetupHandler = std::function<Result<void>(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;
using WindowEventHandler = std::function<void(const WindowEvent&)>;
// A custom menu item was chosen, in the window labelled `window` (its menu or its keys).
using MenuEventHandler = std::function<void(std::string_view id, std::string_view window)>;
// The URLs of the program's scheme opened while it runs, as a JSON array of URL texts.
using OpenUrlHandler = std::function<void(std::string_view payload)>;
// What became of a URL handed to the system's default handler: started, or why not.
using OpenUrlDone = std::function<void(Result<void>)>;
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
// The place the user chose in a save panel: a file-system path, or, for a place the panel can
// name only by a URL (a folder on a remote server, say), that URL with an empty path.
struct SaveDestination {
    SaveDestination() = default;
    SaveDestination(std::filesystem::path local) : path(std::move(local)) {}  // NOLINT: a path is one
    static SaveDestination from_url(std::string url) {
        SaveDestination destination;
        destination.url = std::move(url);
        return destination;
    }
    std::filesystem::path path;
    std::string url;  // only when `path` is empty
};
// The save dialog's answer: the chosen place, or none when cancelled. Runs on a thread of its own.
using SaveDialogCallback = std::function<void(std::optional<SaveDestination>)>;

struct SingleInstanceService {
    SecondInstanceHandler on_second_instance;
};
struct UrlOpenerService {
    bool intercept_link_clicks = false;
};
struct SaveDialogService {};
struct DeepLinkService {
    std::vector<std::string> schemes;
};
using Service =
    std::variant<SingleInstanceService, UrlOpenerService, SaveDialogService, DeepLinkService>;

struct BuildConfig {
    std::string identifier;  // names the per-user folders and the single-instance service
    std::vector<Service> services;  // initialised in this order
    CommandHandler command_handler;
    Authorize authorize;
    // The length of the longest command name that can be admitted: a call naming a longer one
    // is refused before its name is read any further.
    std::size_t longest_command = 64;
    SetupHandler setup;
    PageTable pages;
    std::span<const std::uint8_t> default_window_icon;  // 32 x 32 RGBA, may be empty
};

// ---------------------------------------------------------------------------------------------
// The backend

class Backend {
public:
    virtual ~Backend() = default;

    // Lifecycle. `build` creates the event loop and initialises the services in order; the
    // single-instance service may end the process here (status 0) when another instance
    // answers. `run` runs the event loop until the application exits and returns the status.
    virtual Result<void> build(App& app, BuildConfig config) = 0;
    virtual int run(App& app, RunEventHandler on_run_event) = 0;
    virtual void request_exit(int status) = 0;

    // Threads.
    virtual bool is_main_thread() const = 0;
    // Queues `work` for the main thread; false when the event loop has ended.
    virtual bool post_to_main(std::function<void()> work) = 0;
    // Runs `work` on the asynchronous task runtime; nothing joins it.
    virtual void spawn(std::function<void()> work) = 0;

    // Windows, looked up by label.
    virtual Result<void> create_window(const WindowConfig& config) = 0;
    virtual bool has_window(std::string_view label) = 0;
    virtual Result<void> set_window_event_handler(std::string_view label,
                                                  WindowEventHandler handler) = 0;
    // Shows the window and returns at once. `then` (may be empty) runs on the main thread once
    // the window is on screen and framed by the window manager, at the latest after a moment
    // or when the window is gone.
    virtual Result<void> show_window(std::string_view label, std::function<void()> then) = 0;
    Result<void> show_window(std::string_view label) { return show_window(label, {}); }
    virtual Result<void> focus_window(std::string_view label) = 0;
    virtual Result<void> unminimize_window(std::string_view label) = 0;
    // Maximises the window and returns at once. `then` (may be empty) runs on the main thread
    // once the window is maximised and the events of its new size have been delivered, at the
    // latest after a moment or when the window is gone.
    virtual Result<void> maximize_window(std::string_view label, std::function<void()> then) = 0;
    Result<void> maximize_window(std::string_view label) { return maximize_window(label, {}); }
    virtual Result<void> unmaximize_window(std::string_view label) = 0;
    virtual Result<bool> is_maximized(std::string_view label) = 0;
    virtual Result<bool> is_minimized(std::string_view label) = 0;
    virtual Result<double> scale_factor(std::string_view label) = 0;
    virtual Result<PhysicalSize> inner_size(std::string_view label) = 0;
    virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
    virtual Result<PhysicalPosition> inner_position(std::string_view label) = 0;
    virtual Result<PhysicalPosition> outer_position(std::string_view label) = 0;
    virtual Result<void> set_inner_size(std::string_view label, PhysicalSize size) = 0;
    virtual Result<void> set_outer_position(std::string_view label, PhysicalPosition pos) = 0;
    virtual Result<std::vector<Monitor>> available_monitors(std::string_view label) = 0;

    // Web views, looked up by label across all windows.
    virtual Result<void> add_webview(std::string_view window_label,
                                     const WebviewConfig& config) = 0;
    // A window holding a single web view of the same label.
    virtual Result<void> create_webview_window(const WindowConfig& window,
                                               const WebviewConfig& webview) = 0;
    virtual bool has_webview(std::string_view label) = 0;
    virtual Result<void> set_webview_bounds(std::string_view label, LogicalPosition position,
                                            LogicalSize size) = 0;
    virtual Result<void> eval(std::string_view label, std::string_view script) = 0;
    virtual Result<void> navigate(std::string_view label, const url::Url& url) = 0;
    virtual Result<void> print(std::string_view label) = 0;
    // Reloads the page the web view shows. After a main-frame load that failed (the web view
    // shows its error page), loads the failed address again instead, as a navigation of its own.
    virtual Result<void> reload(std::string_view label) = 0;

    // Menus: installs `bar` as the application's menu bar, replacing any earlier one.
    virtual Result<void> set_menu_bar(const MenuBar& bar, MenuEventHandler on_menu_event) = 0;

    // Services.
    // Posts a save panel proposing `file_name`, belonging to the window labelled `window` (none
    // when no such window is open); returns at once. The callback runs at most once, on a thread
    // of its own; it is dropped unrun when the panel cannot be posted.
    virtual void show_save_dialog(std::string window, std::string file_name, SaveDialogCallback callback) = 0;
    // Shows a message over the window labelled `window` (on its own when no such window is
    // open): `text`, with `detail` below it (may be empty), and a button that closes it. Returns
    // at once; nothing waits for the user. `closed` (may be empty) runs on the main thread once
    // the message has gone, whether by its button or with its window; it is dropped unrun when
    // the message cannot be shown because the event loop has ended.
    virtual void show_message(std::string window, std::string text, std::string detail,
                              std::function<void()> closed) = 0;
    // Opens `url` with the system's default handler for its scheme, without waiting for it or
    // for a bus or portal on the way. `done` gets the outcome once, on the main thread: before
    // this returns when it is known at once (a URL that is refused), else from the loop later;
    // it is dropped unrun when the loop ends first.
    virtual void open_url(std::string_view url, OpenUrlDone done) = 0;
    // The URLs of the registered schemes that launched the program.
    virtual Result<std::vector<std::string>> launch_urls() = 0;
    virtual void on_open_urls(OpenUrlHandler handler) = 0;

    // Paths.
    virtual Result<std::filesystem::path> app_config_dir() = 0;
    virtual Result<std::filesystem::path> app_cache_dir() = 0;
    virtual std::filesystem::path temp_dir() = 0;
};

// ---------------------------------------------------------------------------------------------
// The application handle: cheap to copy, shared by every hook and task that holds a clone.

class App {
public:
    explicit App(std::shared_ptr<Backend> backend);

    Backend& backend() const noexcept { return *m_shared->backend; }

    // Managed state, one value per type for the application's whole life. Registering a type
    // twice, or looking up one that was never registered, is a programming error and aborts.
    template <class T, class... Args>
    void manage(Args&&... args) {
        insert_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
    }
    template <class T>
    T& state() const {
        return *static_cast<T*>(find_state(typeid(T)));
    }
    // The state of type T, or null when none was registered (for optional services).
    template <class T>
    T* try_state() const {
        return static_cast<T*>(find_state_or_null(typeid(T)));
    }

private:
    void insert_state(std::type_index type, std::shared_ptr<void> value);
    void* find_state(std::type_index type) const;
    void* find_state_or_null(std::type_index type) const;

    struct Shared {
        std::shared_ptr<Backend> backend;
        mutable std::mutex mutex;
        std::map<std::type_index, std::shared_ptr<void>> states;
    };
    std::shared_ptr<Shared> m_shared;
};

// One admitted call from a page.
struct Invoke {
    App app;
    std::string command;
    // The JSON arguments object; none when the page sent raw bytes.
    std::optional<nlohmann::json> args;
    std::string window_label;
    std::string webview_label;
    Responder responder;
};

// Argument readers; their failure text is the bridge's argument error,
// "invalid args `{key}` for command `{command}`: {reason}".
Result<std::string> string_arg(const Invoke& call, std::string_view key);
// Absent and null both give none.
Result<std::optional<std::string>> optional_string_arg(const Invoke& call, std::string_view key);

// Fatal start-up reports of the process: the texts and status 101.
[[noreturn]] void exit_with_build_error(const Error& error);
[[noreturn]] void exit_with_setup_error(const Error& error);

// The backend of the real program.
std::shared_ptr<Backend> make_default_backend();

}  // namespace quillaret::platform
