// The API document command's network path (`fetch_api_pdf`: request, body, checks) against
// the curl command-line tool, one after the other in the same run, both fetching the same
// 100 MiB PDF from a loopback HTTPS server with a test authority.
//   FetchApiPdf: bytes/s, and peak_over_body = the rise of the process's peak resident memory
//     during one fetch divided by the body size (the body is held once, so about 1.0).
//   CurlCommandLine: bytes/s of `curl -s -o /dev/null`, process start included.
// Run: build/bench/downloads/pdf_fetch_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "downloads/commands.hpp"
#include "support/https_servers.hpp"
#include "support/proc_status.hpp"

using namespace quillaret;

namespace {

constexpr std::uint64_t body_size = 104'857'600;
testing::HttpsServers* servers = nullptr;

std::string pdf_url() {
    return servers->url("/v1/doc?output=pdf&type=application/pdf&body=pdf&size=" + std::to_string(body_size));
}

using testing_support::status_kib;

// Resets the peak resident size to the current one.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void FetchApiPdf(benchmark::State& state) {
    downloads::PdfFetchSettings settings;
    settings.api_host = "127.0.0.1";
    settings.ca_file = servers->ca_file();
    double worst_ratio = 0;
    for (auto _ : state) {
        reset_peak();
        const long before = status_kib("VmRSS");
        const auto started = std::chrono::steady_clock::now();
        // stdout carries the command's progress line; keep it out of the table.
        std::fflush(stdout);
        int saved = ::dup(1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        auto fetched = downloads::fetch_api_pdf(pdf_url(), std::string("bench-token"), settings);
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        ::close(null);
        const auto took = std::chrono::steady_clock::now() - started;
        if (!fetched || fetched->body.size() != body_size) {
            state.SkipWithError(fetched ? "wrong size" : fetched.error().c_str());
            return;
        }
        const long peak = status_kib("VmHWM");
        worst_ratio = std::max(worst_ratio, static_cast<double>(peak - before) * 1024.0 / body_size);
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
    state.counters["peak_over_body"] = worst_ratio;
}
BENCHMARK(FetchApiPdf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void CurlCommandLine(benchmark::State& state) {
    const std::string command = "curl -s -f -o /dev/null --cacert '" + servers->ca_file().string() + "' '" +
                                pdf_url() + "' -H 'Authorization: Bearer bench-token'";
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}
BENCHMARK(CurlCommandLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("no_proxy", "127.0.0.1", 1);
    testing::HttpsServers running(1);
    servers = &running;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
