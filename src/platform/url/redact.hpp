// The log form of URLs: every URL that native code writes into a log line goes
// through one of these two functions, so that no query text, user name, password or fragment
// reaches standard output or standard error.
#pragma once

#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace quillaret::url {

// The scheme under which the shell platform serves the embedded pages (app://localhost). It is
// the platform's value (platform::local_page_scheme); this library does not depend on the
// platform, so it carries its own copy, checked against the platform's by a static_assert in
// tests/url/redact_test.cpp.
inline constexpr std::string_view redact_local_page_scheme = "app";
// The shell's own URL scheme (deep links).
inline constexpr std::string_view redact_own_scheme = "quillaret";

// The log form of a parsed URL. For http, https, the local-page scheme and the own scheme:
// scheme "://" host path, plus "?<redacted>" when the URL has a query (also an empty one). For
// every other scheme: scheme ":<redacted>". User name, password, port and fragment never appear.
std::string redact_url(const Url& url);

// `redact_url` of the text parsed as an absolute URL (no base); "<unparseable-url>" when it does
// not parse.
std::string redact_url_str(std::string_view text);

}  // namespace quillaret::url
