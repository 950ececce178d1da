// The floor of the bridge benchmark: a bare WebKitGTK program, one window with one web view
// whose page runs the same loops as the bridge benchmark, posting each call straight onto the
// engine's own script-message-with-reply channel as {command, args}. The native side reads the
// command (and for "length" the string) and answers: no second script world, no admission, no
// ordering, no worker. Whatever the bridge costs beyond this is the bridge's.
//   bridge_floor [--growth] [Google benchmark options]
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "page_loops.hpp"

namespace {

using namespace std::chrono_literals;

// The page half of the channel: call posts {command} or {command, args} to the "floor" handler and
// returns the promise of the native reply; measure does not hand its result back to the evaluating
// script but posts it as a 'result' command with either ms or the error text, so every measurement
// reaches on_message.
constexpr const char* page_prelude = R"(<script>
var h = window.webkit.messageHandlers.floor;
function call(command, args) {
  return h.postMessage(args === undefined ? {command: command} : {command: command, args: args});
}
function measure(name, promise) {
  promise.then(function (ms) { call('result', {name: name, ms: ms}); },
               function (e) { call('result', {name: name, error: String(e)}); });
}
</script>)";
// Runs once the page has loaded, after the loops are defined; the runner thread waits for this
// 'ready' result before any benchmark starts.
constexpr const char* page_ready = "<script>call('result', {name: 'ready', ms: 0});</script>";

// One measurement as the page reported it; an empty error means ms is valid.
struct Outcome {
    double ms = 0;
    std::string error;
};

// Shared by the main thread, where record writes, and the benchmark thread, where wait_result
// reads; results are kept by name until taken, so one that arrives before its waiter is not lost.
std::mutex g_mutex;
std::condition_variable g_changed;
std::map<std::string, Outcome> g_results;
WebKitWebView* g_view = nullptr;

// Each value fetched through this is released by its caller with g_object_unref.
JSCValue* property(JSCValue* object, const char* name) { return jsc_value_object_get_property(object, name); }

// Copies the text and frees JavaScriptCore's buffer; a null result becomes "".
std::string string_of(JSCValue* value) {
    char* text = jsc_value_to_string(value);
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}

// ms counts only if it is a number, otherwise 0; a later result under the same name replaces an
// earlier one. Waiters are woken after the lock is released.
void record(JSCValue* args) {
    JSCValue* name = property(args, "name");
    JSCValue* ms = property(args, "ms");
    JSCValue* error = property(args, "error");
    Outcome outcome;
    outcome.ms = jsc_value_is_number(ms) ? jsc_value_to_double(ms) : 0;
    if (!jsc_value_is_undefined(error)) outcome.error = string_of(error);
    {
        std::lock_guard lock(g_mutex);
        g_results[string_of(name)] = outcome;
    }
    g_changed.notify_all();
    g_object_unref(name);
    g_object_unref(ms);
    g_object_unref(error);
}

// Every message gets a reply, null except for "length"; returning TRUE keeps the reply with this
// handler. For 'x'.repeat(n) the byte count equals n, which is what large() checks.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCContext* context = jsc_value_get_context(message);
    JSCValue* command = property(message, "command");
    const std::string name = string_of(command);
    g_object_unref(command);
    JSCValue* answer = nullptr;
    if (name == "length") {
        JSCValue* args = property(message, "args");
        JSCValue* data = property(args, "data");
        GBytes* bytes = jsc_value_to_string_as_bytes(data);
        answer = jsc_value_new_number(context, static_cast<double>(g_bytes_get_size(bytes)));
        g_bytes_unref(bytes);
        g_object_unref(data);
        g_object_unref(args);
    } else {
        if (name == "result") {
            JSCValue* args = property(message, "args");
            record(args);
            g_object_unref(args);
        }
        answer = jsc_value_new_null(context);
    }
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

// Waits at most 120 s and removes the entry it returns, so the next iteration under the same name,
// such as "trips", waits for a new result; on timeout the error is "timeout".
Outcome wait_result(const std::string& name) {
    std::unique_lock lock(g_mutex);
    g_changed.wait_for(lock, 120s, [&] { return g_results.contains(name); });
    auto found = g_results.find(name);
    if (found == g_results.end()) return {0, "timeout"};
    Outcome outcome = found->second;
    g_results.erase(found);
    return outcome;
}

}  // namespace

// Called on the benchmark thread, so the script is handed to the main loop with g_idle_add; the
// string lives on the heap until the idle callback has used and deleted it. Example: name "trips"
// and call "roundTrips(1000)" give "measure('trips', roundTrips(1000));".
std::expected<double, std::string> quillaret::bench::measure_page(const std::string& name, const std::string& call) {
    auto* script = new std::string("measure('" + name + "', " + call + ");");
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* text = static_cast<std::string*>(data);
            webkit_web_view_evaluate_javascript(g_view, text->c_str(), static_cast<gssize>(text->size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            delete text;
            return G_SOURCE_REMOVE;
        },
        script);
    Outcome outcome = wait_result(name);
    if (!outcome.error.empty()) return std::unexpected(outcome.error);
    return outcome.ms;
}

int main(int argc, char** argv) {
    bool growth = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--growth") == 0) growth = true;
    }
    gtk_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The name "floor" must match window.webkit.messageHandlers.floor in the prelude and the
    // signal detail on the next line.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::floor", G_CALLBACK(on_message), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    g_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
    g_object_unref(manager);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    const std::string page = std::string(page_prelude) + quillaret::bench::bridge_page_loops + page_ready;
    webkit_web_view_load_html(g_view, page.c_str(), "http://127.0.0.1/");
    gtk_widget_show_all(window);

    // Must come before gtk_main: it starts the 2 ms timer on the main loop.
    quillaret::bench::register_bridge_benchmarks(growth);
    // The benchmarks block in wait_result, so they run here while the main thread keeps
    // dispatching messages; when they are done, gtk_main_quit is queued for the main loop and main
    // joins this thread after gtk_main returns.
    std::thread runner([] {
        Outcome ready = wait_result("ready");
        if (ready.error.empty()) {
            benchmark::RunSpecifiedBenchmarks();
        } else {
            std::fprintf(stderr, "the page did not start: %s\n", ready.error.c_str());
        }
        benchmark::Shutdown();
        g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    });
    gtk_main();
    runner.join();
    return 0;
}
