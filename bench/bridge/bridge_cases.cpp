// The bridge benchmarks, compiled into both the bridge benchmark and its floor:
//   RoundTrips: sequential calls of a trivial command, 1,000 per iteration (items/s = calls/s);
//   LargeArgument/<n>: one call whose argument object carries a string of n characters
//     (104,857,600 = 100 MiB; 139,810,136 = the base64 text of 100 MiB); main_stall_ms is the
//     longest the main thread went without running its loop during the calls (a 2 ms timer);
//   Growth: 300,000 calls; rss_anon_kib after the first 50,000 and grown_kib since then.
// Times are taken in the page (performance.now) around the awaited calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "page_loops.hpp"
#include "support/proc_status.hpp"

namespace quillaret::bench {

namespace {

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

using testing_support::status_kib;

double run_in_page(const std::string& name, const std::string& call) {
    auto ms = measure_page(name, call);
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

void Growth(benchmark::State& state) {
    constexpr int first = 50000;
    constexpr int later = 250000;
    static constexpr int batch = 10000;
    long after_first = 0;
    long grown = 0;
    for (auto _ : state) {
        // In batches, each well within the page's time to answer.
        const auto calls = [](int n) {
            double total = 0;
            for (int done = 0; done < n; done += batch) {
                double ms = run_in_page("batch", "roundTrips(" + std::to_string(batch) + ")");
                if (ms < 0) return -1.0;
                total += ms;
            }
            return total;
        };
        double first_ms = calls(first);
        after_first = status_kib("RssAnon");
        double later_ms = first_ms < 0 ? -1 : calls(later);
        grown = status_kib("RssAnon") - after_first;
        if (first_ms < 0 || later_ms < 0) {
            state.SkipWithError("the page failed");
            return;
        }
        state.SetIterationTime((first_ms + later_ms) / 1000.0);
    }
    state.SetItemsProcessed(state.iterations() * (first + later));
    state.counters["rss_anon_kib"] = static_cast<double>(after_first);
    state.counters["grown_kib"] = static_cast<double>(grown);
}

}  // namespace

void register_bridge_benchmarks(bool growth) {
    if (growth) {
        benchmark::RegisterBenchmark("Growth", Growth)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
    }
    last_tick_ns.store(now_ns());
    g_timeout_add(2, tick, nullptr);
}

}  // namespace quillaret::bench
