/*
 * Runs Google benchmarks against a page in a GTK web view. It builds an app with window `main` and
 * web view `content`, which shows an embedded, Brotli-compressed bench page. Page scripts report
 * through the `result` command, and the command handler stores each report in a shared map keyed
 * by name. It then wakes any thread blocked in wait_result, which is how measure_in_page, called
 * from benchmark code, gets its answer. The benchmark thread starts on the loop's ready event,
 * first waits for the page's own `ready` report, and asks the backend to exit when done;
 * run_page_benchmarks joins it after the loop ends.
 */
#include "page_bench.hpp"

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillaret::bench {

namespace {

using namespace std::chrono_literals;

// measure() forwards either the resolved milliseconds or the rejection text under the given name.
constexpr const char* page_prelude = R"(<script>
function measure(name, promise) {
  promise.then(function (ms) { window.__quillaretBridge.invoke('result', {name: name, ms: ms}); },
               function (e) { window.__quillaretBridge.invoke('result', {name: name, error: String(e)}); });
}
</script>)";
// This script is appended after the bench page's own script, so `ready` is reported only after
// that script has run.
constexpr const char* page_ready = R"(<script>
window.__quillaretBridge.invoke('result', {name: 'ready', ms: 0});
</script>)";

std::shared_ptr<platform::gtk::GtkBackend> g_backend;
std::mutex g_mutex;
std::condition_variable g_changed;
// Guarded by g_mutex. A later report under the same name overwrites one that has not yet been
// taken.
std::map<std::string, nlohmann::json> g_results;

// Waits up to 120 s. Erasing the entry lets the same name be measured again. A timeout yields
// {"error": "timeout"}, which measure_in_page turns into error text.
nlohmann::json wait_result(const std::string& name) {
    std::unique_lock lock(g_mutex);
    g_changed.wait_for(lock, 120s, [&] { return g_results.contains(name); });
    auto found = g_results.find(name);
    if (found == g_results.end()) return {{"error", "timeout"}};
    nlohmann::json value = found->second;
    g_results.erase(found);
    return value;
}

// Sizes the buffer for the worst case, then shrinks it to the length the encoder writes back into
// size.
std::vector<std::uint8_t> compress(const std::string& page) {
    std::size_t size = BrotliEncoderMaxCompressedSize(page.size());
    std::vector<std::uint8_t> out(size);
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                          reinterpret_cast<const std::uint8_t*>(page.data()), &size, out.data());
    out.resize(size);
    return out;
}

}  // namespace

// For name "x" and call "f()", this evaluates measure('x', f());. The error text comes from
// dump(), so a string error is returned in JSON quotes.
std::expected<double, std::string> measure_in_page(const std::string& name, const std::string& call) {
    if (!g_backend->eval("content", "measure('" + name + "', " + call + ");")) {
        return std::unexpected(std::string("eval failed"));
    }
    nlohmann::json result = wait_result(name);
    if (result.contains("error")) return std::unexpected(result["error"].dump());
    return result["ms"].get<double>();
}

int run_page_benchmarks(int argc, char** argv, PageBenchConfig bench) {
    // Both are static, so the page is compressed and the table built only on the first call.
    static const std::vector<std::uint8_t> compressed =
        compress(std::string(page_prelude) + bench.page_script + page_ready);
    static platform::EmbeddedPage page_table[] = {{"/bench.html", compressed}};

    g_backend = platform::gtk::GtkBackend::create(bench.save_panel);
    platform::App app(g_backend);
    platform::BuildConfig config;
    config.identifier = bench.identifier;
    config.pages = page_table;
    config.authorize = [](const platform::CallSite&) -> std::optional<std::string> { return std::nullopt; };
    config.command_handler = [handler = bench.command_handler](platform::Invoke& call) {
        // `result` is taken here before the bench's own handler sees it. The map is written under
        // the lock, all waiters are notified after it is released, and the page's call resolves
        // with null.
        if (call.command == "result") {
            {
                std::lock_guard lock(g_mutex);
                g_results[call.args->at("name").get<std::string>()] = *call.args;
            }
            g_changed.notify_all();
            call.responder.resolve(nullptr);
            return true;
        }
        // Any other command goes to the bench's handler, or yields false when none is set.
        return handler && handler(call);
    };
    // Creates the 800×600 window first and returns its error if that fails, since the web view is
    // added to `main`.
    config.setup = [title = bench.title, on_setup = bench.on_setup](platform::App& handle) -> platform::Result<void> {
        if (on_setup) on_setup();
        platform::WindowConfig window{"main", title, platform::LogicalSize{800, 600}, std::nullopt,
                                      std::nullopt, true};
        if (auto made = handle.backend().create_window(window); !made) return made;
        platform::WebviewConfig view;
        view.label = "content";
        view.url = platform::WebviewUrl::app_page("bench.html");
        view.size = {800, 600};
        return handle.backend().add_webview("main", view);
    };
    // Runs after config is filled in, so prepare can still change it before build.
    if (bench.prepare) bench.prepare(*g_backend, app, config);
    if (auto built = g_backend->build(app, config); !built) {
        std::fprintf(stderr, "%s\n", built.error().message.c_str());
        return 1;
    }
    // Called after build and before the loop; it takes its own flags out of argc and argv.
    benchmark::Initialize(&argc, argv);
    std::thread runner;
    int status = g_backend->run(app, [&](platform::App&, platform::RunEvent event) {
        if (event != platform::RunEvent::ready) return;
        runner = std::thread([] {
            wait_result("ready");
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            g_backend->request_exit(0);
        });
    });
    // The runner exists only if `ready` arrived; the loop's status is returned after the join.
    runner.join();
    return status;
}

}  // namespace quillaret::bench
