// The navigation policy: which URLs the shell's web views load themselves and which go to the
// desktop's default handler. The web application, its API and the local pages stay inside; the
// sign-in providers' pages load inside unless QUILLARET_OAUTH_EXTERNAL is exactly "1"; every
// other URL is handed to the system browser and the web view stays where it was.
#pragma once

#include "platform/platform.hpp"

namespace quillaret::shell {

// True for URLs that a page's new-window request may open inside the shell: the local-page
// scheme whatever its host, or any scheme whose host is (ignoring ASCII case) the web
// application's, the API's or the local-page host.
bool is_internal_app_host(const url::Url& url);

// True for the addresses a page's new-window request may turn into a child window: http, https
// or the local-page scheme, and internal (is_internal_app_host).
bool may_become_child_window(const url::Url& url);

// The verdict for one navigation of `content` or a child window: true loads the URL in the web
// view; false refuses it. A refused web address (and a non-web one that the window's own top
// document asked for at the user's click, form or key) has been handed to
// `open_in_system_browser`; every other refusal is logged and opens nothing:
//   - a javascript: address, which would run in the page (never loaded, never handed on);
//   - a top-level data: document, a top-level blob: document whose origin is not internal, and
//     a top-level about: document (a blank document takes the origin of whoever sent the
//     window there; the web view asks only about one that is not the window's first);
//   - a non-web address that a frame, a script without a user gesture, or the shell asked for.
// Writes one log line when a sign-in provider's page is let in. Main thread.
bool handle_navigation(platform::App& app, const url::Url& url, const platform::NavigationContext& context);

// A scheme whose addresses only a desktop program can open (mail, telephone, another program's
// own links): not the web's, not the local pages', and not one the engine shows or runs itself
// (about:, data:, blob:, javascript:, file:).
bool is_desktop_program_scheme(std::string_view scheme);

// Loads `url` into web view `label` on the shell's behalf (a deep link, a menu or page command, a
// child window's hand-over), as that view's navigation policy allows: an error, and nothing
// loaded, when it refuses; else the platform's answer to the request.
platform::Result<void> load_through_policy(platform::App& app, std::string_view label, const url::Url& url);

// Hands the whole URL to the desktop's default handler for its scheme. Logs the redacted URL,
// and a second line when the handler cannot be started, once the desktop has answered; never
// waits for the desktop and never fails towards its caller.
void open_in_system_browser(platform::App& app, const url::Url& url);

// The navigation hook of `content` and of every child window; holds its own clone of `app`.
platform::NavigationHook forward_navigation_request(platform::App app);

}  // namespace quillaret::shell
