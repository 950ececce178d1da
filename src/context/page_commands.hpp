// The names of the page commands: the whole native interface that page scripts call through
// the command bridge. The application's permission set (an allow- and a deny- permission per
// command) is derived from this list when the program is built, so a command added here can be
// granted by a capability and one missing here cannot be granted at all.
#pragma once

#include <array>
#include <string_view>

namespace quillaret::context {

inline constexpr auto page_commands = std::to_array<std::string_view>({
    "download_api_pdf",
    "nav_back",
    "nav_forward",
    "nav_home",
    "nav_reload",
    "open_external_url",
    "print_current_window",
    "save_blob_download",
    "spike_log",
    "toggle_maximize_main",
    "toggle_sidebar",
});

}  // namespace quillaret::context
