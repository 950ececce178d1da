// The command bridge of the GTK backend, page to native to page, in a real web view:
//   RoundTrips: sequential calls of a trivial command, 1,000 per iteration (items/s = calls/s);
//   LargeArgument/<n>: one call whose argument object carries a string of n characters
//     (104,857,600 = 100 MiB; 139,810,136 = the base64 text of 100 MiB); main_stall_ms is the
//     longest the main thread went without running its loop during the calls (a 2 ms timer).
// Times are taken in the page (performance.now) around the awaited calls.
// Run: bench/bridge/run_bench.sh build/bench/bridge/bridge_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "page_bench.hpp"

using namespace quillaret;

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
</script>)";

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

double run_in_page(const std::string& name, const std::string& call) {
    auto ms = bench::measure_in_page(name, call);
    if (!ms) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), ms.error().c_str());
        return -1;
    }
    return *ms;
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
    bench::PageBenchConfig config;
    config.identifier = "com.quillaret.bridgebench";
    config.title = "Brücke";
    config.page_script = bench_page;
    config.command_handler = [](platform::Invoke& call) {
        if (call.command == "noop") {
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "length") {
            call.responder.resolve(call.args->at("data").get_ref<const std::string&>().size());
            return true;
        }
        return false;
    };
    config.on_setup = [] { g_timeout_add(2, tick, nullptr); };
    return bench::run_page_benchmarks(argc, argv, std::move(config));
}
