// Handing a URL to the system's default handler for its scheme.
#pragma once

#include "platform/platform.hpp"

namespace quillaret::shell {

// Logs the redacted URL and asks the URL opener to open the whole URL; a failure is logged,
// never returned.
void open_in_system_browser(platform::App& app, const url::Url& url);

}  // namespace quillaret::shell
