// One admission per iteration, cycling through all 110 keys of the allowed-command table, for
// the callers the program has: the title bar on its local page, the content view on a page of
// the web application, and a child window on a foreign page (every call refused).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "context/context.hpp"
#include "quillaret/deployment.hpp"

namespace {

using quillaret::context::ApplicationContext;

const ApplicationContext& context() {
    static const ApplicationContext built = *quillaret::context::build_application_context({});
    return built;
}

void admit_all_keys(benchmark::State& state, std::string window, std::string webview,
                    std::string page_text) {
    const auto& authority = *context().authority;
    const auto page = *quillaret::url::Url::parse(page_text);
    std::vector<std::string> keys;
    for (const auto& entry : authority.allowed) keys.push_back(entry.key);
    std::size_t i = 0;
    std::size_t admitted = 0;
    for (auto _ : state) {
        const quillaret::platform::CallSite call{keys[i], window, webview, &page};
        auto verdict = quillaret::context::authorize(authority, call);
        admitted += !verdict.has_value();
        benchmark::DoNotOptimize(verdict);
        if (++i == keys.size()) i = 0;
    }
    state.counters["admitted_share"] =
        static_cast<double>(admitted) / static_cast<double>(state.iterations());
}

void unknown_key(benchmark::State& state) {
    const auto& authority = *context().authority;
    const auto page = *quillaret::url::Url::parse("app://localhost/titlebar.html");
    for (auto _ : state) {
        auto verdict =
            quillaret::context::authorize(authority, {"plugin:dialog|save", "main", "titlebar", &page});
        benchmark::DoNotOptimize(verdict);
    }
}

}  // namespace

BENCHMARK_CAPTURE(admit_all_keys, titlebar_local, "main", "titlebar",
                  "app://localhost/titlebar.html");
BENCHMARK_CAPTURE(admit_all_keys, content_app_origin, "main", "content",
                  std::string(quillaret::deployment::app_origin) + "/projects/42?tab=time");
BENCHMARK_CAPTURE(admit_all_keys, child_foreign_page, "child-7", "child-7",
                  "https://example.org/some/page");
BENCHMARK(unknown_key);
