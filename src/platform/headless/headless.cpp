/*
 * Implements the backend entirely in memory: windows and web views are map entries, most
 * operations append a text line to the call log, and nothing is drawn. Callers drive it from
 * outside, and ready, window_event, close_window, invoke and the other driving methods take the
 * place of the events a native loop would deliver. Failures registered with fail or throw_on are
 * looked up by injected at the start of most operations, so such an operation can be made to
 * return an error or throw. State, the call log and the failure list are shared under m_mutex;
 * handlers and hooks are copied out under it and called after it is released. Posted work waits in
 * a queue until run_main_queue runs it, and spawned tasks are real threads joined by join_tasks or
 * the destructor.
 */
#include "platform/headless/headless.hpp"

#include <algorithm>
#include <stdexcept>

namespace quillaret::platform::headless {

namespace {

// Copies the label so it can be joined to std::string values with + in the messages and log lines
// below.
std::string label_text(std::string_view label) { return std::string(label); }

}  // namespace

// The thread that constructs the backend is the one is_main_thread reports as main.
HeadlessBackend::HeadlessBackend() : m_main_thread(std::this_thread::get_id()) {}

// Joins every spawned thread, including threads spawned while joining, so none outlives the
// backend.
HeadlessBackend::~HeadlessBackend() { join_tasks(); }

// Returns a copy, so the caller can read it while other threads keep recording.
std::vector<std::string> HeadlessBackend::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void HeadlessBackend::clear_calls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

// The arguments come as operation, message, label, while the Failure stores operation, label,
// message. An empty label matches every label. The entry stays until clear_failures, so every
// later call of that operation fails, not only the next one.
void HeadlessBackend::fail(std::string operation, std::string message, std::string label) {
    std::lock_guard lock(m_mutex);
    m_failures.push_back({std::move(operation), std::move(label), std::move(message)});
}

void HeadlessBackend::clear_failures() {
    std::lock_guard lock(m_mutex);
    m_failures.clear();
}

// Like fail, but the matching call throws std::runtime_error carrying the message instead of
// returning an error.
void HeadlessBackend::throw_on(std::string operation, std::string message, std::string label) {
    std::lock_guard lock(m_mutex);
    m_failures.push_back({std::move(operation), std::move(label), std::move(message), true});
}

// Reads m_failures without locking, so the caller must hold m_mutex. The first registered match
// wins: after fail("eval", "x") and then fail("eval", "y", "main"), eval on "main" returns "x".
// Operations that pass {} as label match only failures registered with an empty label.
std::optional<Error> HeadlessBackend::injected(std::string_view operation,
                                               std::string_view label) const {
    for (const Failure& failure : m_failures) {
        if (failure.operation == operation && (failure.label.empty() || failure.label == label)) {
            if (failure.throws) throw std::runtime_error(failure.message);
            return Error{failure.message};
        }
    }
    return std::nullopt;
}

// Appends without locking; every caller already holds m_mutex.
void HeadlessBackend::record(std::string entry) { m_calls.push_back(std::move(entry)); }

// The pointer points into the windows map and stays usable only while m_mutex is held and the
// entry is not erased.
WindowState* HeadlessBackend::window(std::string_view label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : &found->second;
}

// ---- driving ------------------------------------------------------------------------------

Result<void> HeadlessBackend::ready(App& app) {
    // Setup and the ready event run at most once. The flag is set before setup runs, so a setup
    // that fails is not retried by a later call, and the ready event is then never sent.
    SetupHandler setup;
    RunEventHandler on_run_event;
    {
        std::lock_guard lock(m_mutex);
        if (m_setup_done) return {};
        m_setup_done = true;
        setup = build_config.setup;
        on_run_event = m_on_run_event;
    }
    if (setup) {
        if (auto done = setup(app); !done) return done;
    }
    if (on_run_event) on_run_event(app, RunEvent::ready);
    return {};
}

void HeadlessBackend::run_event(App& app, RunEvent event) {
    RunEventHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_on_run_event;
    }
    if (handler) handler(app, event);
}

void HeadlessBackend::window_event(std::string_view label, const WindowEvent& event) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(m_mutex);
        WindowState* state = window(label);
        if (state == nullptr) return;
        // Resize, move and scale events update the stored state before the handler runs, so a
        // handler asking for inner_size or outer_position sees the new value. Events for an
        // unknown label stop at the lookup above and reach no handler.
        if (const auto* resized = std::get_if<WindowResized>(&event)) {
            state->inner_size = resized->size;
        } else if (const auto* moved = std::get_if<WindowMoved>(&event)) {
            state->outer_position = moved->position;
        } else if (const auto* scaled = std::get_if<WindowScaleFactorChanged>(&event)) {
            state->scale = scaled->scale_factor;
            state->inner_size = scaled->inner_size;
        }
        handler = state->handler;
    }
    if (handler) handler(event);
}

void HeadlessBackend::close_window(App& app, std::string_view label) {
    // Both events go out while the window still exists, so its handler receives them; for an
    // unknown label both are dropped and the erase below finds nothing.
    window_event(label, WindowCloseRequested{});
    window_event(label, WindowDestroyed{});
    bool last = false;
    {
        std::lock_guard lock(m_mutex);
        if (windows.erase(std::string(label)) == 0) return;
        // Web views of the closed window are removed with it.
        std::erase_if(webviews, [&](const auto& entry) { return entry.second.window == label; });
        last = windows.empty();
    }
    // Closing the last window sends exit_requested and then exit, and only afterwards marks the
    // loop ended; from then on post_to_main refuses work and dialogs and messages are dropped.
    if (last) {
        run_event(app, RunEvent::exit_requested);
        run_event(app, RunEvent::exit);
        std::lock_guard lock(m_mutex);
        loop_ended = true;
    }
}

bool HeadlessBackend::page_navigation(std::string_view label, const url::Url& url,
                                      const NavigationContext& context) {
    NavigationHook hook;
    {
        std::lock_guard lock(m_mutex);
        auto found = webviews.find(label);
        // An unknown web view refuses the navigation; a view without a hook allows it.
        if (found == webviews.end()) return false;
        hook = found->second.config.on_navigation;
    }
    const bool allowed = !hook || hook(url, context);
    // The web view is looked up again because the hook ran unlocked and may have closed it; the
    // current URL changes only for an allowed navigation.
    if (allowed) {
        std::lock_guard lock(m_mutex);
        if (auto found = webviews.find(label); found != webviews.end()) {
            found->second.current_url = url.str();
        }
    }
    return allowed;
}

NewWindowAnswer HeadlessBackend::page_new_window(std::string_view label, const url::Url& url,
                                                 WindowFeatures features, const NavigationContext& context) {
    NewWindowHook hook;
    {
        std::lock_guard lock(m_mutex);
        auto found = webviews.find(label);
        // Denies when the web view is unknown or has no new-window hook; otherwise the hook's
        // answer is returned as it is.
        if (found == webviews.end()) return NewWindowAnswer::deny();
        hook = found->second.config.on_new_window;
    }
    if (!hook) return NewWindowAnswer::deny();
    return hook(url, context, std::move(features));
}

bool HeadlessBackend::download_event(std::string_view label, DownloadEvent& event) {
    DownloadHook hook;
    {
        std::lock_guard lock(m_mutex);
        auto found = webviews.find(label);
        // Returns false for an unknown web view and true when it has no hook.
        if (found == webviews.end()) return false;
        hook = found->second.config.on_download;
        // A finished download with no window label is given the web view's window label before the
        // hook sees it.
        if (auto* finished = std::get_if<DownloadFinished>(&event); finished && finished->window.empty()) {
            finished->window = found->second.window;
        }
    }
    return !hook || hook(event);
}

void HeadlessBackend::menu_event(std::string_view id, std::string_view window) {
    MenuEventHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = menu_handler;
    }
    if (handler) handler(id, window);
}

std::shared_ptr<std::optional<HeadlessBackend::Answer>> HeadlessBackend::invoke(
    App& app, std::string_view label, std::string command, std::optional<nlohmann::json> args) {
    // The answer stays empty until the responder is called, which may happen after invoke returns;
    // the caller keeps the shared pointer and checks it later.
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder([this, answer](bool ok, nlohmann::json value) {
        std::lock_guard lock(m_mutex);
        *answer = Answer{ok, std::move(value)};
    });

    std::string window_label;
    std::string page;
    Authorize authorize;
    CommandHandler handler;
    {
        std::lock_guard lock(m_mutex);
        auto found = webviews.find(label);
        if (found == webviews.end()) {
            responder.reject("web view " + label_text(label) + " not found");
            return answer;
        }
        window_label = found->second.window;
        page = found->second.current_url;
        authorize = build_config.authorize;
        handler = build_config.command_handler;
    }

    // A page URL that does not parse gives the call site a null URL rather than failing the call.
    auto parsed = url::Url::parse(page);
    CallSite site{command, window_label, label, parsed ? &*parsed : nullptr};
    if (authorize) {
        if (auto refusal = authorize(site)) {
            responder.reject(*refusal);
            return answer;
        }
    }
    Invoke call{app, command, std::move(args), window_label, label_text(label), responder};
    // A missing handler, or one returning false because it did not take the command, ends in a
    // rejection.
    if (!handler || !handler(call)) {
        responder.reject("Command " + command + " not found");
    }
    return answer;
}

// Takes one item at a time and runs it unlocked, so work that posts more work is run by this same
// call; it returns only once the queue is empty.
void HeadlessBackend::run_main_queue() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(m_mutex);
            if (m_main_queue.empty()) return;
            work = std::move(m_main_queue.front());
            m_main_queue.pop_front();
        }
        work();
    }
}

// Swaps the list out under m_tasks_mutex and joins outside it, so a running task can spawn further
// ones; the loop repeats until a swap finds no threads.
void HeadlessBackend::join_tasks() {
    for (;;) {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(m_tasks_mutex);
            running.swap(m_tasks);
        }
        if (running.empty()) return;
        for (std::thread& task : running) task.join();
    }
}

// ---- Backend ------------------------------------------------------------------------------

Result<void> HeadlessBackend::build(App&, BuildConfig config) {
    std::lock_guard lock(m_mutex);
    // Checks only failures registered with an empty label.
    if (auto error = injected("build", {})) return std::unexpected(*error);
    // Only the four service kinds below leave a line in the call log; any other kind is accepted
    // without one.
    for (const Service& service : config.services) {
        std::visit(
            [&](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, SingleInstanceService>) record("service single-instance");
                if constexpr (std::is_same_v<S, UrlOpenerService>) record("service url-opener");
                if constexpr (std::is_same_v<S, SaveDialogService>) record("service save-dialog");
                if constexpr (std::is_same_v<S, DeepLinkService>) record("service deep-link");
            },
            service);
    }
    // Replaces any earlier configuration, setup, authorizer and command handler included.
    build_config = std::move(config);
    return {};
}

int HeadlessBackend::run(App&, RunEventHandler on_run_event) {
    // Stores the run-event handler and returns 0 at once: there is no loop to block in, and run
    // events come only from ready, run_event and close_window.
    std::lock_guard lock(m_mutex);
    m_on_run_event = std::move(on_run_event);
    return 0;
}

void HeadlessBackend::request_exit(int status) {
    std::lock_guard lock(m_mutex);
    // Only records the status; nothing ends and no run event is sent.
    exit_requests.push_back(status);
}

bool HeadlessBackend::is_main_thread() const {
    return std::this_thread::get_id() == m_main_thread;
}

bool HeadlessBackend::post_to_main(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    // Returns false once the last window has closed; otherwise the work is queued and not run
    // until run_main_queue.
    if (loop_ended) return false;
    m_main_queue.push_back(std::move(work));
    return true;
}

std::size_t HeadlessBackend::tasks_spawned() const { return m_tasks_spawned.load(); }

void HeadlessBackend::spawn(std::function<void()> work) {
    // The counter rises before the thread starts and never falls, so it counts every task ever
    // spawned, joined or not. The std::thread begins running work at once.
    ++m_tasks_spawned;
    std::lock_guard lock(m_tasks_mutex);
    m_tasks.emplace_back(std::move(work));
}

Result<void> HeadlessBackend::create_window(const WindowConfig& config) {
    std::lock_guard lock(m_mutex);
    if (auto error = injected("create_window", config.label)) return std::unexpected(*error);
    if (windows.contains(config.label)) return platform::fail("a window labelled " + config.label + " already exists");
    record("create_window " + config.label);
    WindowState state;
    state.config = config;
    state.visible = config.visible;
    state.scale = default_scale;
    // The configured size is multiplied by default_scale and truncated: with a scale of 1.5, a
    // width of 801 becomes 1201. Without a configured size inner_size keeps its default value.
    if (config.inner_size) {
        state.inner_size = {static_cast<std::uint32_t>(config.inner_size->width * default_scale),
                            static_cast<std::uint32_t>(config.inner_size->height * default_scale)};
    }
    windows.emplace(config.label, std::move(state));
    return {};
}

bool HeadlessBackend::has_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    return windows.contains(label);
}

// Locks m_mutex until the end of the enclosing scope and declares lock and state there, so it can
// appear only once per scope. The injected failure is checked before the lookup, so it wins even
// for an unknown window.
#define HEADLESS_WINDOW(op, label)                                                   \
    std::lock_guard lock(m_mutex);                                                   \
    if (auto error = injected(op, label)) return std::unexpected(*error);            \
    WindowState* state = window(label);                                              \
    if (state == nullptr) return platform::fail("window " + label_text(label) + " not found")

Result<void> HeadlessBackend::set_window_event_handler(std::string_view label,
                                                       WindowEventHandler handler) {
    HEADLESS_WINDOW("set_window_event_handler", label);
    record("set_window_event_handler " + label_text(label));
    state->handler = std::move(handler);
    return {};
}

Result<void> HeadlessBackend::show_window(std::string_view label, std::function<void()> then) {
    {
        // The inner block releases the lock before then runs, so then can call back into the
        // backend.
        HEADLESS_WINDOW("show_window", label);
        record("show_window " + label_text(label));
        state->visible = true;
    }
    // Nothing to wait for here: the window is on screen at once.
    if (then) then();
    return {};
}

Result<void> HeadlessBackend::focus_window(std::string_view label) {
    HEADLESS_WINDOW("focus_window", label);
    record("focus_window " + label_text(label));
    state->focused = true;
    return {};
}

Result<void> HeadlessBackend::unminimize_window(std::string_view label) {
    HEADLESS_WINDOW("unminimize_window", label);
    record("unminimize_window " + label_text(label));
    state->minimized = false;
    return {};
}

Result<void> HeadlessBackend::maximize_window(std::string_view label, std::function<void()> then) {
    {
        HEADLESS_WINDOW("maximize_window", label);
        record("maximize_window " + label_text(label));
        state->maximized = true;
        // maximized_inner_size, when set, becomes the window's inner size, as a maximise would
        // change it.
        if (maximized_inner_size) state->inner_size = *maximized_inner_size;
    }
    if (then) then();
    return {};
}

Result<void> HeadlessBackend::unmaximize_window(std::string_view label) {
    HEADLESS_WINDOW("unmaximize_window", label);
    record("unmaximize_window " + label_text(label));
    state->maximized = false;
    return {};
}

Result<bool> HeadlessBackend::is_maximized(std::string_view label) {
    HEADLESS_WINDOW("is_maximized", label);
    return state->maximized;
}

Result<bool> HeadlessBackend::is_minimized(std::string_view label) {
    HEADLESS_WINDOW("is_minimized", label);
    return state->minimized;
}

Result<double> HeadlessBackend::scale_factor(std::string_view label) {
    HEADLESS_WINDOW("scale_factor", label);
    return state->scale;
}

Result<PhysicalSize> HeadlessBackend::inner_size(std::string_view label) {
    HEADLESS_WINDOW("inner_size", label);
    return state->inner_size;
}

Result<PhysicalSize> HeadlessBackend::outer_size(std::string_view label) {
    HEADLESS_WINDOW("outer_size", label);
    // Adds a frame_side border on both sides and at the bottom and a frame_top strip on top: an
    // inner 800x600 with side 1 and top 30 gives 802x631.
    return PhysicalSize{state->inner_size.width + 2 * state->frame_side,
                        state->inner_size.height + state->frame_top + state->frame_side};
}

Result<PhysicalPosition> HeadlessBackend::inner_position(std::string_view label) {
    HEADLESS_WINDOW("inner_position", label);
    // A reported_inner_position overrides the position derived from outer_position plus the frame
    // offsets.
    if (state->reported_inner_position) return *state->reported_inner_position;
    return PhysicalPosition{state->outer_position.x + static_cast<std::int32_t>(state->frame_side),
                            state->outer_position.y + static_cast<std::int32_t>(state->frame_top)};
}

Result<PhysicalPosition> HeadlessBackend::outer_position(std::string_view label) {
    HEADLESS_WINDOW("outer_position", label);
    return state->outer_position;
}

Result<void> HeadlessBackend::set_inner_size(std::string_view label, PhysicalSize size) {
    HEADLESS_WINDOW("set_inner_size", label);
    record("set_inner_size " + label_text(label) + " " + std::to_string(size.width) + "x" +
           std::to_string(size.height));
    state->inner_size = size;
    return {};
}

Result<void> HeadlessBackend::set_outer_position(std::string_view label, PhysicalPosition pos) {
    HEADLESS_WINDOW("set_outer_position", label);
    record("set_outer_position " + label_text(label) + " " + std::to_string(pos.x) + "," +
           std::to_string(pos.y));
    state->outer_position = pos;
    return {};
}

Result<std::vector<Monitor>> HeadlessBackend::available_monitors(std::string_view label) {
    HEADLESS_WINDOW("available_monitors", label);
    return monitors;
}

#undef HEADLESS_WINDOW

Result<void> HeadlessBackend::add_webview(std::string_view window_label,
                                          const WebviewConfig& config) {
    std::lock_guard lock(m_mutex);
    if (auto error = injected("add_webview", config.label)) return std::unexpected(*error);
    // The window is checked before the web view label, so an unknown window is reported even when
    // the label is also taken.
    if (window(window_label) == nullptr) return platform::fail("window " + label_text(window_label) + " not found");
    if (webviews.contains(config.label)) return platform::fail("a webview labelled " + config.label + " already exists");
    record("add_webview " + label_text(window_label) + " " + config.label);
    WebviewState state;
    state.window = label_text(window_label);
    state.config = config;
    state.position = config.position;
    state.size = config.size;
    state.current_url = config.url.kind == WebviewUrl::Kind::app
                            ? "app://localhost/" + config.url.value
                            : config.url.value;
    webviews.emplace(config.label, std::move(state));
    return {};
}

Result<void> HeadlessBackend::create_webview_window(const WindowConfig& window_config,
                                                   const WebviewConfig& config) {
    std::lock_guard lock(m_mutex);
    // Its own injected failure is checked first, then those of create_window and add_webview.
    if (auto error = injected("create_webview_window", window_config.label)) {
        return std::unexpected(*error);
    }
    if (auto created = create_window(window_config); !created) return created;
    if (auto added = add_webview(window_config.label, config); !added) {
        // The window just created is erased again, so a failed call leaves no window behind; its
        // create_window line stays in the call log.
        windows.erase(window_config.label);
        return added;
    }
    return {};
}

bool HeadlessBackend::has_webview(std::string_view label) {
    std::lock_guard lock(m_mutex);
    return webviews.contains(label);
}

#define HEADLESS_WEBVIEW(op, label)                                                   \
    std::lock_guard lock(m_mutex);                                                    \
    if (auto error = injected(op, label)) return std::unexpected(*error);             \
    auto found = webviews.find(label);                                                \
    if (found == webviews.end()) return platform::fail("webview " + label_text(label) + " not found"); \
    WebviewState& view = found->second

Result<void> HeadlessBackend::set_webview_bounds(std::string_view label, LogicalPosition position,
                                                 LogicalSize size) {
    // Changes the bounds without adding a line to the call log.
    HEADLESS_WEBVIEW("set_webview_bounds", label);
    view.position = position;
    view.size = size;
    return {};
}

Result<void> HeadlessBackend::eval(std::string_view label, std::string_view script) {
    HEADLESS_WEBVIEW("eval", label);
    record("eval " + label_text(label) + " " + std::string(script));
    view.evaluated.emplace_back(script);
    return {};
}

Result<void> HeadlessBackend::reload(std::string_view label) {
    HEADLESS_WEBVIEW("reload", label);
    record("reload " + label_text(label));
    (void)view;
    return {};
}

Result<void> HeadlessBackend::navigate(std::string_view label, const url::Url& url) {
    HEADLESS_WEBVIEW("navigate", label);
    record("navigate " + label_text(label) + " " + url.str());
    view.navigated.push_back(url.str());
    view.current_url = url.str();
    return {};
}

Result<void> HeadlessBackend::print(std::string_view label) {
    HEADLESS_WEBVIEW("print", label);
    record("print " + label_text(label));
    ++view.prints;
    return {};
}

#undef HEADLESS_WEBVIEW

Result<void> HeadlessBackend::set_menu_bar(const MenuBar& bar, MenuEventHandler on_menu_event) {
    std::lock_guard lock(m_mutex);
    if (auto error = injected("set_menu_bar", {})) return std::unexpected(*error);
    record("set_menu_bar");
    menu_bar = bar;
    menu_handler = std::move(on_menu_event);
    return {};
}

void HeadlessBackend::show_save_dialog(std::string window, std::string file_name, SaveDialogCallback callback) {
    std::lock_guard lock(m_mutex);
    // The dialog is logged even after the loop has ended; queued dialogs keep their callbacks,
    // which nothing here runs.
    record("show_save_dialog " + window + " " + file_name);
    if (loop_ended) return;  // the panel cannot be posted: the callback is dropped unrun
    save_dialogs.push_back({std::move(window), std::move(file_name), std::move(callback)});
}

void HeadlessBackend::show_message(std::string window, std::string text, std::string detail,
                                   std::function<void()> closed) {
    std::lock_guard lock(m_mutex);
    record("show_message " + window + " " + text);
    if (loop_ended) return;  // the message cannot be posted: `closed` is dropped unrun
    messages.push_back({std::move(window), std::move(text), std::move(detail), std::move(closed)});
}

void HeadlessBackend::open_url(std::string_view url, OpenUrlDone done) {
    // The stand-in desktop answers at once; the outcome is given outside the lock, as the
    // real loop gives it.
    Result<void> outcome;
    {
        std::lock_guard lock(m_mutex);
        // On an injected failure the URL is neither logged nor kept, and done receives the error.
        if (auto error = injected("open_url", {})) {
            outcome = std::unexpected(*error);
        } else {
            record("open_url " + std::string(url));
            opened_urls.emplace_back(url);
        }
    }
    if (done) done(std::move(outcome));
}

Result<std::vector<std::string>> HeadlessBackend::launch_urls() {
    std::lock_guard lock(m_mutex);
    if (auto error = injected("launch_urls", {})) return std::unexpected(*error);
    return launch_url_list;
}

void HeadlessBackend::on_open_urls(OpenUrlHandler handler) {
    std::lock_guard lock(m_mutex);
    record("on_open_urls");
    open_url_handler = std::move(handler);
}

Result<std::filesystem::path> HeadlessBackend::app_config_dir() {
    std::lock_guard lock(m_mutex);
    if (auto error = injected("app_config_dir", {})) return std::unexpected(*error);
    // An empty folder path is reported as an error rather than returned.
    if (config_dir.empty()) return platform::fail("no configuration folder");
    return config_dir;
}

Result<std::filesystem::path> HeadlessBackend::app_cache_dir() {
    std::lock_guard lock(m_mutex);
    if (auto error = injected("app_cache_dir", {})) return std::unexpected(*error);
    if (cache_dir.empty()) return platform::fail("no cache folder");
    return cache_dir;
}

std::filesystem::path HeadlessBackend::temp_dir() {
    // No failure can be injected here, and an empty path is returned as it is.
    std::lock_guard lock(m_mutex);
    return temporary_dir;
}

}  // namespace quillaret::platform::headless
