// The edge where C code (GLib's main loop and signals, libcurl) or a thread of our own calls into
// our code. An exception that reached such a caller would end the process through std::terminate
// (nothing written, the window's geometry lost), so each of these places runs its body through
// `guard_boundary`: a throw is logged in one line and the program goes on.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/log.hpp"

namespace quillaret::platform {

// Logs that `where` (for example "queued main-thread work") failed with the exception in flight.
// `area` is the log line's area tag ("window", "js", "download"...).
inline void log_boundary_failure(std::string_view area, std::string_view where) noexcept {
    try {
        std::string what = "an exception of an unknown type";
        try {
            throw;
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        log::err("[desktop][" + std::string(area) + "] Unexpected failure in " + log::page_text(where) +
                 ", going on: " + log::page_text(what));
    } catch (...) {
        // Not even the line could be written (no memory): going on is all that is left.
    }
}

// Runs `body`; a throw is logged and `fallback` returned instead.
template <class F, class R = std::invoke_result_t<F&>>
    requires(!std::is_void_v<R>)
R guard_boundary(std::string_view area, std::string_view where, F&& body, R fallback) noexcept {
    try {
        return body();
    } catch (...) {
        log_boundary_failure(area, where);
        return fallback;
    }
}

// Runs `body`; a throw is logged. True when `body` returned normally.
template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
bool guard_boundary(std::string_view area, std::string_view where, F&& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        log_boundary_failure(area, where);
        return false;
    }
}

}  // namespace quillaret::platform
