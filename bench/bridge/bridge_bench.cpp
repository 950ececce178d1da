// The command bridge of the GTK backend, page to native to page, in a real web view: the cases
// of bridge_cases.cpp through window.__quillaretBridge. bridge_floor runs the same cases
// straight on the engine's channel; bridge_bench.py runs both in turn and prints the ratios.
//   bridge_bench [--growth] [Google benchmark options]
#include <cstring>

#include "page_bench.hpp"
#include "page_loops.hpp"

using namespace quillaret;

std::expected<double, std::string> bench::measure_page(const std::string& name, const std::string& call) {
    return bench::measure_in_page(name, call);
}

int main(int argc, char** argv) {
    bool growth = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--growth") == 0) growth = true;
    }
    bench::PageBenchConfig config;
    config.identifier = "com.quillaret.bridgebench";
    config.title = "Brücke";
    config.page_script = std::string("<script>function call(command, args) { "
                                     "return window.__quillaretBridge.invoke(command, args); }</script>") +
                         bench::bridge_page_loops;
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
    config.on_setup = [growth] { bench::register_bridge_benchmarks(growth); };
    return bench::run_page_benchmarks(argc, argv, std::move(config));
}
