// The page-file command with the largest payload it is built for, from a real page in a web
// view: 100 MiB of content as 139,810,136 characters of base64, sent through the command
// bridge, decoded, and written to disk once the save panel (a stand-in answering at once with
// a temporary path) has answered.
//   SaveBlobDownload: from the page's call to its promise settling, file written.
//   BridgeTransfer: the same text through the bridge to a command that only takes its length,
//     the raw transfer for comparison.
// Times are taken in the page (performance.now) around the awaited calls.
// Run: tests/support/with_display.sh build/bench/downloads/blob_save_bench
#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "downloads/download_tracker.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "shell/commands.hpp"

using namespace quillaret;
using namespace std::chrono_literals;

namespace {

constexpr long payload_chars = 139'810'136;

const std::string bench_page = R"(<script>
var text = null;
function payload() {
  // 104,857,600 zero bytes: 34,952,533 groups "AAAA" and one "AA==".
  if (text === null) text = 'A'.repeat(139810132) + 'AA==';
  return text;
}
async function save() {
  var data = payload();
  var t0 = performance.now();
  var saved = await window.__quillaretBridge.invoke('save_blob_download', {filename: 'gross.bin', dataBase64: data});
  if (saved !== true) throw new Error('not saved: ' + saved);
  return performance.now() - t0;
}
async function transfer() {
  var data = payload();
  var t0 = performance.now();
  var got = await window.__quillaretBridge.invoke('length', {data: data});
  if (got !== data.length) throw new Error('wrong length ' + got);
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
std::filesystem::path destination;
std::mutex mutex;
std::condition_variable changed;
std::map<std::string, nlohmann::json> results;

nlohmann::json wait_result(const std::string& name) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 120s, [&] { return results.contains(name); });
    auto found = results.find(name);
    if (found == results.end()) return {{"error", "timeout"}};
    nlohmann::json value = found->second;
    results.erase(found);
    return value;
}

void run_in_page(benchmark::State& state, const std::string& name, const std::string& call) {
    for (auto _ : state) {
        if (!backend->eval("content", "measure('" + name + "', " + call + ");")) {
            state.SkipWithError("eval failed");
            return;
        }
        nlohmann::json result = wait_result(name);
        if (result.contains("error")) {
            state.SkipWithError(result["error"].dump().c_str());
            return;
        }
        state.SetIterationTime(result["ms"].get<double>() / 1000.0);
    }
    state.SetBytesProcessed(state.iterations() * payload_chars);
}

void SaveBlobDownload(benchmark::State& state) {
    run_in_page(state, "save", "save()");
    std::error_code ignored;
    if (std::filesystem::file_size(destination, ignored) != 104'857'600u) {
        state.SkipWithError("the file was not written whole");
    }
}
BENCHMARK(SaveBlobDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BridgeTransfer(benchmark::State& state) { run_in_page(state, "transfer", "transfer()"); }
BENCHMARK(BridgeTransfer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bench_page.size());
    compressed_page.resize(size);
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bench_page.size(),
                          reinterpret_cast<const std::uint8_t*>(bench_page.data()), &size, compressed_page.data());
    compressed_page.resize(size);
    page_table[0] = {"/bench.html", compressed_page};

    std::string folder = (std::filesystem::temp_directory_path() / "quillaret-blob-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    destination = std::filesystem::path(folder) / "gross.bin";

    backend = std::make_shared<platform::gtk::GtkBackend>();
    backend->replace_save_panel([](const std::string&, std::function<void(std::optional<std::filesystem::path>)> answer) {
        answer(destination);
    });
    platform::App app(backend);
    app.manage<downloads::DownloadTracker>();
    platform::BuildConfig config;
    config.identifier = "com.quillaret.blobbench";
    config.pages = page_table;
    config.services = {platform::SaveDialogService{}};
    config.authorize = [](const platform::CallSite&) -> std::optional<std::string> { return std::nullopt; };
    config.command_handler = [](platform::Invoke& call) {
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
        return shell::dispatch_command(call);
    };
    config.setup = [](platform::App& handle) -> platform::Result<void> {
        platform::WindowConfig window{"main", "Datei", platform::LogicalSize{800, 600}, std::nullopt,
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
    std::filesystem::remove_all(folder);
    return status;
}
