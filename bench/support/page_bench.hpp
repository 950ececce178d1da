// Benchmarks that time page-to-native calls in a real web view: one window `main` with a web
// view `content` showing a bench page, on the GTK backend, under a display of its own.
//
// The page's scripts time their calls themselves (performance.now around the awaited call) and
// report through the `result` command; `measure(name, promise)` is defined for them. The
// registered Google benchmarks run on a thread of their own once the page is ready.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/gtk_backend.hpp"

namespace quillaret::bench {

struct PageBenchConfig {
    std::string identifier;  // names the per-user folders of the run
    std::string title;       // of window `main`
    std::string page_script; // the bench page's own script text
    // Answers the page's commands other than `result`; false for an unknown one.
    platform::CommandHandler command_handler;
    // Stands in for the desktop's save dialog; none: the desktop's own.
    platform::gtk::GtkBackend::SavePanel save_panel;
    // Runs before the application is built (managed state, services).
    std::function<void(platform::gtk::GtkBackend&, platform::App&, platform::BuildConfig&)> prepare;
    // Runs in the setup step, on the main thread, before the window is made.
    std::function<void()> on_setup;
};

// Builds the application, runs the loop and the registered benchmarks; the process's status.
int run_page_benchmarks(int argc, char** argv, PageBenchConfig config);

// Evaluates `call` (a promise of milliseconds) in the page through measure(); its milliseconds,
// or the page's error text.
std::expected<double, std::string> measure_in_page(const std::string& name, const std::string& call);

}  // namespace quillaret::bench
