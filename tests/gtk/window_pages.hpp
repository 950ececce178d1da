// The pages and window settings the real-window tests share.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "harness.hpp"

namespace quillaret::gtk_testing {

inline std::string page(const std::string& body) { return std::string(page_prelude) + body; }

inline std::string colour_page(const std::string& colour, const std::string& name) {
    return page("<style>html,body{margin:0;height:100%;background:" + colour +
                "}</style><script>report('painted', '" + name + "');</script>");
}

inline platform::WindowConfig main_window(std::string title = "Testfenster — Zeiterfassung",
                                          bool visible = false) {
    platform::WindowConfig config;
    config.label = "main";
    config.title = std::move(title);
    config.inner_size = platform::LogicalSize{800, 500};
    config.min_inner_size = platform::LogicalSize{400, 300};
    config.visible = visible;
    return config;
}

inline platform::WebviewConfig webview(std::string label, std::string page_path,
                                       platform::LogicalPosition position, platform::LogicalSize size) {
    platform::WebviewConfig config;
    config.label = std::move(label);
    config.url = platform::WebviewUrl::app_page(std::move(page_path));
    config.position = position;
    config.size = size;
    return config;
}

// The size of the X screen the test runs on, as the X server itself reports it (xwininfo), not
// as the backend under test sees it.
inline std::optional<platform::PhysicalSize> x_screen_size() {
    int status = 0;
    const std::string info = run_command("xwininfo -root 2>/dev/null", &status);
    auto field = [&](const std::string& name) -> std::optional<int> {
        const auto at = info.find("  " + name + ": ");
        if (at == std::string::npos) return std::nullopt;
        return std::atoi(info.c_str() + at + name.size() + 4);
    };
    const auto width = field("Width");
    const auto height = field("Height");
    if (status != 0 || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    return platform::PhysicalSize{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

// The window's client area on the screen: where pixels of its web views are.
inline platform::PhysicalPosition client_origin(Harness& h, const std::string& window) {
    auto position = h.backend->inner_position(window);
    return position ? *position : platform::PhysicalPosition{-1, -1};
}

}  // namespace quillaret::gtk_testing
