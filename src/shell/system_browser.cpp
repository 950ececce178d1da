/*
 * Logs the redacted URL, asks the backend to open the whole URL, and logs the opener's error
 * message when that fails, returning nothing either way.
 */
#include "shell/system_browser.hpp"

#include "platform/log.hpp"
#include "platform/url/redact.hpp"

namespace quillaret::shell {

void open_in_system_browser(platform::App& app, const url::Url& url) {
    const std::string redacted = url::redact_url(url);
    log::out("[desktop][external] Opening in system browser: " + redacted);
    if (auto opened = app.backend().open_url(url.str()); !opened) {
        log::err("[desktop][external] Failed opening " + redacted + ": " + opened.error().message);
    }
}

}  // namespace quillaret::shell
