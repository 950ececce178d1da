// handle_navigation per call, from the URL text the web view reports to the verdict: parsing,
// the host comparisons, and for refused and sign-in URLs the log line (written to /dev/null
// here) and the call of the URL opener (a backend that does nothing). One benchmark per kind of
// URL and one over a mix of all three in equal parts. LogLine measures one log line alone: the
// floor under every call that writes one, set by the cost of a write system call on the machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "shell/navigation.hpp"

using namespace quillaret;
using platform::Result;

namespace {

// Every operation fails or does nothing; open_url succeeds at once.
class NullBackend final : public platform::Backend {
public:
    Result<void> build(platform::App&, platform::BuildConfig) override { return none(); }
    int run(platform::App&, platform::RunEventHandler) override { return 0; }
    void request_exit(int) override {}
    // Every caller counts as being on the main thread, and post_to_main accepts no work, since run
    // never runs a loop.
    bool is_main_thread() const override { return true; }
    bool post_to_main(std::function<void()>) override { return false; }
    void spawn(std::function<void()>) override {}
    Result<void> create_window(const platform::WindowConfig&) override { return none(); }
    bool has_window(std::string_view) override { return false; }
    Result<void> set_window_event_handler(std::string_view, platform::WindowEventHandler) override { return none(); }
    Result<void> show_window(std::string_view, std::function<void()>) override { return none(); }
    Result<void> focus_window(std::string_view) override { return none(); }
    Result<void> unminimize_window(std::string_view) override { return none(); }
    Result<void> maximize_window(std::string_view, std::function<void()>) override { return none(); }
    Result<void> unmaximize_window(std::string_view) override { return none(); }
    Result<bool> is_maximized(std::string_view) override { return platform::fail("none"); }
    Result<bool> is_minimized(std::string_view) override { return platform::fail("none"); }
    Result<double> scale_factor(std::string_view) override { return platform::fail("none"); }
    Result<platform::PhysicalSize> inner_size(std::string_view) override { return platform::fail("none"); }
    Result<platform::PhysicalSize> outer_size(std::string_view) override { return platform::fail("none"); }
    Result<platform::PhysicalPosition> inner_position(std::string_view) override { return platform::fail("none"); }
    Result<platform::PhysicalPosition> outer_position(std::string_view) override { return platform::fail("none"); }
    Result<void> set_inner_size(std::string_view, platform::PhysicalSize) override { return none(); }
    Result<void> set_outer_position(std::string_view, platform::PhysicalPosition) override { return none(); }
    Result<std::vector<platform::Monitor>> available_monitors(std::string_view) override { return platform::fail("none"); }
    Result<void> add_webview(std::string_view, const platform::WebviewConfig&) override { return none(); }
    Result<void> create_webview_window(const platform::WindowConfig&, const platform::WebviewConfig&) override { return none(); }
    bool has_webview(std::string_view) override { return false; }
    Result<void> set_webview_bounds(std::string_view, platform::LogicalPosition, platform::LogicalSize) override { return none(); }
    Result<void> eval(std::string_view, std::string_view) override { return none(); }
    Result<void> navigate(std::string_view, const url::Url&) override { return none(); }
    Result<void> print(std::string_view) override { return none(); }
    Result<void> reload(std::string_view) override { return none(); }
    Result<void> set_menu_bar(const platform::MenuBar&, platform::MenuEventHandler) override { return none(); }
    void show_save_dialog(std::string, std::string, platform::SaveDialogCallback) override {}
    void show_message(std::string, std::string, std::string, std::function<void()>) override {}
    // Completes inline: done is called at once with a value-initialized result, and skipped if
    // empty.
    void open_url(std::string_view, platform::OpenUrlDone done) override {
        if (done) done({});
    }
    Result<std::vector<std::string>> launch_urls() override { return platform::fail("none"); }
    void on_open_urls(platform::OpenUrlHandler) override {}
    Result<std::filesystem::path> app_config_dir() override { return platform::fail("none"); }
    Result<std::filesystem::path> app_cache_dir() override { return platform::fail("none"); }
    // The only member here that returns a path instead of failing.
    std::filesystem::path temp_dir() override { return "/tmp"; }

private:
    // The shared failure for the void results, with the text "none".
    static Result<void> none() { return platform::fail("none"); }
};

// Host and local pages of the application; query strings and fragments are kept, so each one takes
// parsing through its full length.
const std::vector<std::string> internal_urls = {
    "https://app.quillaret.example/",
    "https://app.quillaret.example/reports/week?from=2026-12-07&to=2026-12-13",
    "https://api.quillaret.example/v1/reports/7?output=pdf&lang=de",
    "app://localhost/index.html",
    "https://app.quillaret.example/projects/42/tasks#open",
};
// Sign-in requests with long encoded query strings, the longest texts that are parsed here.
const std::vector<std::string> provider_urls = {
    "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=6731de76-14a6-49ae-97bc-6eba6914391e&response_type=code&redirect_uri=https%3A%2F%2Fapp.quillaret.example%2Fauth%2Fcallback&scope=openid%20profile%20email&state=12345",
    "https://accounts.google.com/o/oauth2/v2/auth?client_id=1234.apps.googleusercontent.com&redirect_uri=https%3A%2F%2Fapp.quillaret.example%2Fauth&response_type=code&scope=openid%20email",
    "https://appleid.apple.com/auth/authorize?client_id=com.quillaret.web&redirect_uri=https%3A%2F%2Fapp.quillaret.example%2Fauth&response_type=code%20id_token&response_mode=form_post",
};
// Web, mailto and tel URLs, so schemes other than http and https are parsed as well.
const std::vector<std::string> foreign_urls = {
    "https://www.example.org/blog/2026/12/zeiterfassung-tipps?utm_source=app",
    "mailto:support@quillaret.example?subject=Frage%20zur%20Rechnung",
    "https://github.com/quillaret/issues/123",
    "tel:+49301234567",
};

// A link the user clicked in the window's own page: the case that reaches the opener.
const platform::NavigationContext clicked{platform::NavigationTarget::top_document, true, false};

// One App over the NullBackend for the whole run. The index wraps after the last URL, with four
// URLs as 0, 1, 2, 3, 0, ... Parsing sits inside the timed loop; a URL that fails to parse counts
// as not loaded, and handle_navigation is not called for it.
void run(benchmark::State& state, const std::vector<std::string>& urls) {
    platform::App app(std::make_shared<NullBackend>());
    std::size_t i = 0;
    std::size_t loaded = 0;
    for (auto _ : state) {
        const std::string& text = urls[i];
        i = i + 1 == urls.size() ? 0 : i + 1;
        auto url = url::Url::parse(text);
        const bool loads = url && shell::handle_navigation(app, *url, clicked);
        loaded += loads ? 1 : 0;
        benchmark::DoNotOptimize(loads);
    }
    // The share of iterations in which handle_navigation returned true, e.g. 0.25 if one URL in
    // four loads.
    state.counters["loaded"] = benchmark::Counter(double(loaded) / double(state.iterations()));
}

// 12 rounds of three give 36 entries, a third of each kind, interleaved so that consecutive calls
// change kind. The modulo cycles each list: the five internal URLs appear 8 or 7 times, the three
// provider URLs 4 times each and the four foreign URLs 3 times each.
std::vector<std::string> mix() {
    std::vector<std::string> all;
    for (std::size_t i = 0; i < 12; ++i) {
        all.push_back(internal_urls[i % internal_urls.size()]);
        all.push_back(provider_urls[i % provider_urls.size()]);
        all.push_back(foreign_urls[i % foreign_urls.size()]);
    }
    return all;
}

void BM_Internal(benchmark::State& state) { run(state, internal_urls); }
void BM_Provider(benchmark::State& state) { run(state, provider_urls); }
void BM_Foreign(benchmark::State& state) { run(state, foreign_urls); }
void BM_Mix(benchmark::State& state) { run(state, mix()); }
void BM_LogLine(benchmark::State& state) {
    // Shaped like the line written for an external URL; log::out writes to standard output, which
    // main sends to /dev/null.
    const std::string line = "[desktop][external] Opening in system browser: https://www.example.org/blog?<redacted>";
    for (auto _ : state) log::out(line);
}
BENCHMARK(BM_Internal);
BENCHMARK(BM_Provider);
BENCHMARK(BM_Foreign);
BENCHMARK(BM_Mix);
BENCHMARK(BM_LogLine);

}  // namespace

// Flushing before the dup keeps output already buffered on the console. The duplicate of the
// original standard output is opened again by path as an ofstream, so the reporter writes to the
// console while descriptor 1, and with it every log line, goes to /dev/null.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Benchmark options have been taken out of argv by now; any argument left over ends the run
    // with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The log lines go to /dev/null; the report goes where standard output went.
    std::fflush(stdout);
    const int console_fd = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (console_fd < 0 || null_fd < 0) return 1;
    std::ofstream console("/proc/self/fd/" + std::to_string(console_fd));
    ::dup2(null_fd, STDOUT_FILENO);
    // Tabular output gives each counter, such as loaded, its own column; errors go to the console
    // too.
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&console);
    reporter.SetErrorStream(&console);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
