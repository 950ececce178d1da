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

#include <cstdlib>
#include <filesystem>

#include "downloads/download_tracker.hpp"
#include "page_bench.hpp"
#include "shell/commands.hpp"

using namespace quillaret;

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
</script>)";

std::filesystem::path destination;

void run_in_page(benchmark::State& state, const std::string& name, const std::string& call) {
    for (auto _ : state) {
        auto ms = bench::measure_in_page(name, call);
        if (!ms) {
            state.SkipWithError(ms.error().c_str());
            return;
        }
        state.SetIterationTime(*ms / 1000.0);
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
    std::string folder = (std::filesystem::temp_directory_path() / "quillaret-blob-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    destination = std::filesystem::path(folder) / "gross.bin";

    bench::PageBenchConfig config;
    config.identifier = "com.quillaret.blobbench";
    config.title = "Datei";
    config.page_script = bench_page;
    config.command_handler = [](platform::Invoke& call) {
        if (call.command == "length") {
            call.responder.resolve(call.args->at("data").get_ref<const std::string&>().size());
            return true;
        }
        return shell::dispatch_command(call);
    };
    // The save panel's stand-in answers at once with the temporary path.
    config.save_panel = [](const std::string&, GtkWindow*, const std::string&,
                           std::function<void(std::optional<platform::SaveDestination>)> answer) {
        answer(platform::SaveDestination(destination));
    };
    config.prepare = [](platform::gtk::GtkBackend&, platform::App& app, platform::BuildConfig& build) {
        app.manage<downloads::DownloadTracker>();
        build.services = {platform::SaveDialogService{}};
    };
    const int status = bench::run_page_benchmarks(argc, argv, std::move(config));
    std::filesystem::remove_all(folder);
    return status;
}
