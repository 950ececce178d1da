// The command bridge of the GTK backend, page to native to page, in a real web view:
//   RoundTrips: sequential calls of a trivial command, 1,000 per iteration (items/s = calls/s);
//   LargeArgument/<n>: one call whose argument object carries a string of n characters
//     (104,857,600 = 100 MiB; 139,810,136 = the base64 text of 100 MiB); main_stall_ms is the
//     longest the main thread went without running its loop during the calls (a 2 ms timer).
// Times are taken in the page (performance.now) around the awaited calls.
// Run: bench/bridge/run_bench.sh build/bench/bridge/bridge_bench
#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/gtk/gtk_backend.hpp"

using namespace quillaret;
using namespace std::chrono_literals;

namespace {

const std::string bench_page = R"(<script>
async function roundTrips(n) {
  var b = window.__quillaretBridge;
  var t0 = performance.now();
  for (var i = 0; i < n; i++) await b.invoke('noop');
  return performance.now() - t0;
}
async function large(n) {
  var text = 'x'.repeat(n);
  var t0 = performance.now();
  var got = await window.__quillaretBridge.invoke('length', {data: text});
  if (got !== n) throw new Error('wrong length ' + got);
  return performance.now() - t0;
}
function measure(name, promise) {
  promise.then(function (ms) { window.__quillaretBridge.invoke('result', {name: name, ms: ms}); },
               function (e) { window.__quillaretBridge.invoke('result', {name: name, error: String(e)}); });
}
window.__quillaretBridge.invoke('result', {name: 'ready', ms: 0});
</script>)";

std::vector<std::uint8_t> compressed_page;
platform::EmbeddedPage page_table[1];

std::shared_ptr<platform::gtk::GtkBackend> backend;
std::mutex mutex;
std::condition_variable changed;
std::map<std::string, nlohmann::json> results;

// The main loop's longest pause between two ticks of a 2 ms timer since the last reset.
std::atomic<std::int64_t> last_tick_ns{0};
std::atomic<std::int64_t> longest_gap_ns{0};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

gboolean tick(gpointer) {
    const std::int64_t now = now_ns();
    const std::int64_t gap = now - last_tick_ns.exchange(now);
    if (gap > longest_gap_ns.load()) longest_gap_ns.store(gap);
    return G_SOURCE_CONTINUE;
}

nlohmann::json wait_result(const std::string& name) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return results.contains(name); });
    auto found = results.find(name);
    if (found == results.end()) return {{"error", "timeout"}};
    nlohmann::json value = found->second;
    results.erase(found);
    return value;
}

double run_in_page(const std::string& name, const std::string& call) {
    if (!backend->eval("content", "measure('" + name + "', " + call + ");")) return -1;
    nlohmann::json result = wait_result(name);
    if (result.contains("error")) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), result["error"].dump().c_str());
        return -1;
    }
    return result["ms"].get<double>();
}

void RoundTrips(benchmark::State& state) {
    constexpr int calls = 1000;
    for (auto _ : state) {
        double ms = run_in_page("trips", "roundTrips(" + std::to_string(calls) + ")");
        if (ms < 0) {
            state.SkipWithError("the page failed");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(RoundTrips)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void LargeArgument(benchmark::State& state) {
    const auto n = state.range(0);
    std::int64_t stall = 0;
    for (auto _ : state) {
        last_tick_ns.store(now_ns());
        longest_gap_ns.store(0);
        double ms = run_in_page("large", "large(" + std::to_string(n) + ")");
        stall = std::max(stall, longest_gap_ns.load());
        if (ms < 0) {
            state.SkipWithError("the page failed");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetBytesProcessed(state.iterations() * n);
    state.counters["main_stall_ms"] = static_cast<double>(stall) / 1e6;
}
BENCHMARK(LargeArgument)->Arg(104857600)->Arg(139810136)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bench_page.size());
    compressed_page.resize(size);
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bench_page.size(),
                          reinterpret_cast<const std::uint8_t*>(bench_page.data()), &size, compressed_page.data());
    compressed_page.resize(size);
    page_table[0] = {"/bench.html", compressed_page};

    backend = std::make_shared<platform::gtk::GtkBackend>();
    platform::App app(backend);
    platform::BuildConfig config;
    config.identifier = "com.quillaret.bridgebench";
    config.pages = page_table;
    config.authorize = [](const platform::CallSite&) -> std::optional<std::string> { return std::nullopt; };
    config.command_handler = [](platform::Invoke& call) {
        if (call.command == "noop") {
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "length") {
            call.responder.resolve(call.args->at("data").get_ref<const std::string&>().size());
            return true;
        }
        if (call.command == "result") {
            {
                std::lock_guard lock(mutex);
                results[call.args->at("name").get<std::string>()] = *call.args;
            }
            changed.notify_all();
            call.responder.resolve(nullptr);
            return true;
        }
        return false;
    };
    config.setup = [](platform::App& handle) -> platform::Result<void> {
        g_timeout_add(2, tick, nullptr);
        platform::WindowConfig window{"main", "Brücke", platform::LogicalSize{800, 600}, std::nullopt,
                                      std::nullopt, true};
        if (auto made = handle.backend().create_window(window); !made) return made;
        platform::WebviewConfig view;
        view.label = "content";
        view.url = platform::WebviewUrl::app_page("bench.html");
        view.size = {800, 600};
        return handle.backend().add_webview("main", view);
    };
    if (auto built = backend->build(app, config); !built) {
        std::fprintf(stderr, "%s\n", built.error().message.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    std::thread runner;
    int status = backend->run(app, [&](platform::App&, platform::RunEvent event) {
        if (event != platform::RunEvent::ready) return;
        runner = std::thread([] {
            wait_result("ready");
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            backend->request_exit(0);
        });
    });
    runner.join();
    return status;
}
