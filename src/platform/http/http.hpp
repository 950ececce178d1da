// A small HTTPS client on libcurl for the few requests the program makes itself: documents of
// the application's API and the updater's manifests and archives.
//
// One GET per call, on the calling thread, with:
// - one total deadline for the whole exchange, redirects and body included;
// - redirects followed here, at most `max_redirects` in a row; the Authorization header is left
//   off a hop that goes to another scheme, host or port, and off every later one;
// - server certificates verified against the system's trust store (a test may name its own CA
//   file instead; verification itself is never switched off);
// - proxies taken from the environment as curl reads them (http_proxy, https_proxy, no_proxy);
// - only http and https, also for redirects (only https with `https_only`);
// - the body read into memory or handed to a sink chunk by chunk, never held twice, and
//   refused as soon as it passes `max_body_bytes`.
//
// Nothing here logs. The descriptions of a failure never contain a URL or a header value.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillaret::http {

struct Head;

struct Request {
    std::string url;  // absolute http or https URL
    // Sent as "Authorization: Bearer {token}" exactly as given (trim it first). The value must
    // be visible ASCII or tab; anything else fails with ErrorKind::builder and nothing is sent.
    std::optional<std::string> bearer_token;
    std::chrono::milliseconds deadline{std::chrono::seconds(90)};
    int max_redirects = 10;
    // Only https, for the request and every redirect: anything else fails before it is sent
    // (ErrorKind::builder for the request, ErrorKind::redirect for a redirect).
    bool https_only = false;
    // The body is refused (ErrorKind::body_too_large) as soon as more than this has arrived.
    std::uint64_t max_body_bytes = UINT64_MAX;
    // Called after each chunk of the final response's body: bytes so far and the announced
    // Content-Length, if any. On the calling thread.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
    // When set, the final response's body goes here chunk by chunk instead of into
    // Response::body; answering false stops the transfer (ErrorKind::aborted).
    std::function<bool(std::string_view chunk)> on_body;
    // PEM file of the authorities to trust instead of the system's store; empty: the system's.
    std::filesystem::path ca_file;
    // Further header lines (Accept, User-Agent), sent on every hop. Names and values must be
    // visible ASCII (a value may also hold tabs); anything else fails with ErrorKind::builder.
    std::vector<std::pair<std::string, std::string>> headers;
    // Called once the final response's head has arrived, before any of its body; answering
    // false stops the transfer (ErrorKind::aborted, with the head).
    std::function<bool(const Head&)> on_head;
};

// The final response's status line and headers.
struct Head {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string final_url;  // after redirects

    // The value of the first header of that name (ASCII case ignored), as sent.
    std::optional<std::string_view> header(std::string_view name) const;
    // The Content-Length header when it is a plain decimal number.
    std::optional<std::uint64_t> content_length() const;
};

struct Response {
    Head head;
    std::string body;  // empty when Request::on_body took it
    std::uint64_t body_size = 0;
};

enum class ErrorKind {
    client,          // the client itself could not be made
    builder,         // the request could not be built (bad URL text, bad header value)
    send,            // no response: resolution, connection, TLS, certificate, deadline
    redirect,        // more redirects than allowed, or one to an unusable place
    body,            // the body broke off, or the deadline passed while it was read
    body_too_large,  // more than max_body_bytes arrived
    aborted,         // the body sink answered false
};

struct Error {
    ErrorKind kind = ErrorKind::send;
    // The final response's head when it had arrived before the failure (body errors only).
    std::optional<Head> head;
    // curl's own text, for diagnostics only; may name the host, never shown to pages.
    std::string detail;

    // "builder error" (client and builder), "error sending request", "error following redirect",
    // "error decoding response body"; a too-large or aborted body reads as the last.
    std::string_view description() const noexcept;
};

template <class T>
using Result = std::expected<T, Error>;

// Sends one GET and reads the whole response. Blocks the calling thread until the response is
// complete, fails, or the deadline passes. Safe to call from several threads at once.
Result<Response> get(const Request& request);

// Whether a header value holds only visible ASCII (0x20 to 0x7E) and tabs.
bool is_header_value_text(std::string_view value) noexcept;

// The standard reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status) noexcept;

}  // namespace quillaret::http
