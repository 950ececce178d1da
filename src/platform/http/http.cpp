/*
 * Sends one GET through libcurl with redirects switched off in the library and followed by get
 * itself, one hop per easy_perform on a single reused handle. For every hop the header and write
 * callbacks share a Transfer record. read_header rebuilds the Head from each status line and, at
 * the blank line, decides whether the hop is a redirect. write_body drops a redirect's body and
 * otherwise checks the size limit and hands each chunk to the caller's sink or to the response
 * string. After each perform get reads the Transfer's flags to choose an ErrorKind, or takes the
 * next location, compares origins to decide whether the token still goes, and loops until a final
 * response or the deadline.
 */
#include "platform/http/http.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/boundary.hpp"
#include "platform/http/curl_library.hpp"
#include "platform/text/text.hpp"

namespace quillaret::http {

namespace {

using Clock = std::chrono::steady_clock;

// Strips spaces and tabs from the front, and from the back also the CR and LF that end every
// header line libcurl passes in; " gzip" followed by CRLF becomes "gzip".
std::string_view trim_ows(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Handles are made only once the library has loaded.
const CurlLibrary& curl() { return *curl_library(); }

// These deleters let unique_ptr free libcurl's objects through the bound entry points; curl()
// dereferences the loaded library unchecked, which holds because every handle is made after get
// has confirmed the load.
struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl().easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl().slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl().url_cleanup(url); }
};

// Only these codes are followed: 300, 304 and any other 3xx end the exchange as the final
// response. Even these count as a redirect only when a Location header came with them (see
// read_header).
bool is_followed_redirect(long status) noexcept {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop of the exchange saw.
struct Transfer {
    // Lets the callbacks reach the caller's limits and hooks; get sets it before the first
    // perform.
    const Request* request = nullptr;
    // Rebuilt at every status line, so after the last hop it holds only the final response's
    // headers.
    Head head;
    bool head_done = false;  // the blank line after a final (non-1xx) status arrived
    // Set at the blank line for a followed redirect with a Location; write_body then swallows the
    // body and get loops.
    bool redirecting = false;
    // The response's string, used when no on_body sink is set.
    std::string* body = nullptr;
    // Summed over all hops, but redirect bodies are never counted, so it ends as the final body's
    // size.
    std::uint64_t received = 0;
    // get checks too_large before aborted when it maps a failed perform to an ErrorKind.
    bool too_large = false;
    bool aborted = false;
};

// Called by libcurl once per header line, CRLF included, for every response on this handle,
// interim 1xx and redirect hops alike; returning anything but the line's length makes libcurl stop
// the transfer with an error.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim response's headers, or an earlier hop's, are over.
        transfer.head.headers.clear();
        transfer.head_done = false;
        transfer.head.status = 0;
        // For "HTTP/1.1 404 Not Found" the first space is at 8 and the code is "404"; "HTTP/2 200"
        // works the same way. A code that does not parse leaves status 0, which the blank line
        // then treats like an interim response.
        std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view code = line.substr(space + 1, 3);
            long value = 0;
            auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
            if (ec == std::errc{} && end == code.data() + code.size()) transfer.head.status = value;
        }
        return line.size();
    }
    // A 1xx status leaves head_done false here, so its headers are cleared by the next status line
    // and on_head only ever sees a final response.
    if (line == "\r\n" || line == "\n") {
        if (transfer.head.status >= 200) {
            transfer.head_done = true;
            transfer.redirecting = is_followed_redirect(transfer.head.status) &&
                                   transfer.head.header("Location").has_value();
            // on_head runs once per exchange, for the final response only and before any body;
            // answering false aborts with the head kept for the error.
            if (!transfer.redirecting && transfer.request->on_head &&
                !transfer.request->on_head(transfer.head)) {
                transfer.aborted = true;
                return 0;
            }
        }
        return line.size();
    }
    // A line without a colon is dropped, not joined to the header before it.
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer.head.headers.emplace_back(std::string(line.substr(0, colon)),
                                           std::string(trim_ows(line.substr(colon + 1))));
    }
    return line.size();
}

// A body of many megabytes is written into fresh memory page by page; asking for huge pages
// where the system grants them on request spares most of those page faults.
void advise_huge_pages(char* data, std::size_t size) {
    // huge is 2 MiB, and only whole 2 MiB blocks inside the buffer are advised: with data at 1 MiB
    // and size 6 MiB, begin rounds up to 2 MiB, end rounds down from 7 MiB to 6 MiB, and 4 MiB are
    // advised. Buffers under 4 MiB are skipped.
    constexpr std::uintptr_t huge = 2u << 20;
    if (size < 2 * huge) return;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Called by libcurl for each chunk of body, a redirect's included; returning fewer bytes than
// given stops the transfer.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view chunk(data, size * count);
    if (transfer.redirecting) return chunk.size();  // a redirect's own body is not wanted
    const Request& request = *transfer.request;
    // The room left is the limit minus what has arrived, clamped at zero so the subtraction cannot
    // wrap: with a limit of 100, 90 received and a 20-byte chunk, 20 > 10 and the body is refused.
    // With the default limit of UINT64_MAX it never triggers.
    if (chunk.size() > request.max_body_bytes - std::min(transfer.received, request.max_body_bytes)) {
        transfer.too_large = true;
        return 0;  // stops the transfer at once
    }
    // Read from the final response's headers and passed to on_progress as the announced total;
    // empty when the header is absent or not plain decimal.
    const std::optional<std::uint64_t> total = transfer.head.content_length();
    if (request.on_body) {
        if (!request.on_body(chunk)) {
            transfer.aborted = true;
            return 0;
        }
    } else {
        // Reserved only before the first chunk, and only when the announced size fits both the
        // limit and 2 GiB; otherwise the string grows by append as chunks arrive.
        if (transfer.received == 0 && total && *total <= request.max_body_bytes &&
            *total <= (std::uint64_t{1} << 31)) {
            // One allocation of the announced size; a lying server still cannot make the
            // buffer grow past the limit.
            transfer.body->reserve(static_cast<std::size_t>(*total));
            advise_huge_pages(transfer.body->data(), transfer.body->capacity());
        }
        transfer.body->append(chunk);
    }
    // Counted for sink and string alike, so Response::body_size is right even when body stays
    // empty.
    transfer.received += chunk.size();
    if (request.on_progress) request.on_progress(transfer.received, total);
    return chunk.size();
}

// libcurl calls these. A throw (no memory for a large body, a caller's callback failing) stops
// the transfer as aborted instead of passing through libcurl's C code.
std::size_t guarded_transfer_step(std::size_t (*step)(char*, std::size_t, std::size_t, void*),
                                  std::string_view where, char* data, std::size_t size,
                                  std::size_t count, void* user) {
    // An empty result, the fallback handed to guard_boundary, is treated as an abort: the flag is
    // set, and returning 0 makes libcurl stop.
    std::optional<std::size_t> taken = platform::guard_boundary(
        "download", where, [&]() -> std::optional<std::size_t> { return step(data, size, count, user); },
        std::optional<std::size_t>());
    if (taken) return *taken;
    static_cast<Transfer*>(user)->aborted = true;
    return 0;
}

// on_header and on_write are the plain functions registered with libcurl; each runs its step
// through the guard with a label naming the phase.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    return guarded_transfer_step(read_header, "reading a response's headers", data, size, count, user);
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    return guarded_transfer_step(write_body, "receiving a response's body", data, size, count, user);
}

// Scheme, host and port as text, compared by same_origin to decide whether a redirect stays on the
// server the token was given for.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

// Parses with libcurl's URL API and fails when the text does not parse or any of the three parts
// cannot be read. CURLU_DEFAULT_PORT fills in the scheme's default port, so an https address
// without a port and one with :443 give the same origin. The host is lowercased byte by byte
// (ASCII only), while the scheme is compared case-insensitively instead.
std::optional<Origin> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl().url());
    if (!parsed || curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    Origin origin;
    auto part = [&](CURLUPart which, std::string& out, unsigned flags) {
        char* value = nullptr;
        if (curl().url_get(parsed.get(), which, &value, flags) != CURLUE_OK) return false;
        // Copied before free_text, because libcurl allocated the string and must free it itself.
        out = value;
        curl().free_text(value);
        return true;
    };
    if (!part(CURLUPART_SCHEME, origin.scheme, 0) || !part(CURLUPART_HOST, origin.host, 0) ||
        !part(CURLUPART_PORT, origin.port, CURLU_DEFAULT_PORT)) {
        return std::nullopt;
    }
    std::ranges::transform(origin.host, origin.host.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    });
    return origin;
}

bool same_origin(const Origin& a, const Origin& b) {
    return text::equals_ascii_case_insensitive(a.scheme, b.scheme) && a.host == b.host && a.port == b.port;
}

// detail stays empty and head absent unless the caller passes them, as get does only for failures
// after a final head.
Error error(ErrorKind kind, std::string detail = {}, std::optional<Head> head = std::nullopt) {
    return Error{kind, std::move(head), std::move(detail)};
}

}  // namespace

// A linear search where the first match wins, so a repeated header yields its first value.
std::optional<std::string_view> Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (text::equals_ascii_case_insensitive(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// from_chars rejects signs and overflow, and anything after the digits fails the end check, so
// "12, 12" or "0x10" give no length.
std::optional<std::uint64_t> Head::content_length() const {
    auto value = header("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
    return length;
}

// Anything else in a header value (a line break above all) could change what the message says.
bool is_header_value_text(std::string_view value) noexcept {
    // An empty value passes.
    return std::ranges::all_of(value, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
    });
}

// client and builder share one text and the three body failures another; the return after the
// switch covers a value outside the enumerators.
std::string_view Error::description() const noexcept {
    switch (kind) {
        case ErrorKind::client:
        case ErrorKind::builder: return "builder error";
        case ErrorKind::send: return "error sending request";
        case ErrorKind::redirect: return "error following redirect";
        case ErrorKind::body:
        case ErrorKind::body_too_large:
        case ErrorKind::aborted: return "error decoding response body";
    }
    return "error sending request";
}

// The deadline is fixed before the library is loaded, so the time a first load takes counts
// against it.
Result<Response> get(const Request& request) {
    const Clock::time_point deadline = Clock::now() + request.deadline;
    const auto& library = curl_library();
    if (!library) return std::unexpected(error(ErrorKind::client, library.error()));
    const CurlLibrary& lib = *library;

    // Two header lists are built: auth_header holds the Authorization line followed by every
    // further header, plain_headers only the further headers, and each hop sends one or the other.
    std::unique_ptr<curl_slist, ListDeleter> auth_header;
    if (request.bearer_token) {
        if (!is_header_value_text(*request.bearer_token)) {
            return std::unexpected(error(ErrorKind::builder, "authorization value"));
        }
        std::string line = "Authorization: Bearer " + *request.bearer_token;
        auth_header.reset(lib.slist_append(nullptr, line.c_str()));
        if (!auth_header) return std::unexpected(error(ErrorKind::builder, "out of memory"));
    }

    // The same further headers go with and without the token.
    std::unique_ptr<curl_slist, ListDeleter> plain_headers;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || name.find_first_of(": \t") != std::string::npos ||
            !is_header_value_text(name) || !is_header_value_text(value)) {
            return std::unexpected(error(ErrorKind::builder, "header"));
        }
        const std::string line = name + ": " + value;
        // curl_slist_append returns the same head pointer when it appends to a non-empty list, so
        // the unique_ptr lets go before taking it back; a plain reset would free the list it is
        // about to hold. On failure the old list is untouched and still owned.
        for (auto* list : {&plain_headers, &auth_header}) {
            if (list == &auth_header && !auth_header) continue;
            curl_slist* longer = lib.slist_append(list->get(), line.c_str());
            if (longer == nullptr) return std::unexpected(error(ErrorKind::builder, "out of memory"));
            (void)list->release();
            list->reset(longer);
        }
    }

    std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init());
    if (!easy) return std::unexpected(error(ErrorKind::client, "curl_easy_init"));
    CURL* handle = easy.get();

    Response response;
    Transfer transfer;
    transfer.request = &request;
    transfer.body = &response.body;

    // NOSIGNAL keeps libcurl from using signals for its timeouts, which is needed for calls from
    // several threads at once.
    lib.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    // The protocol list limits what libcurl itself will connect to, on top of the scheme checks
    // made below.
    lib.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    lib.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, hop by hop
    lib.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    lib.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
    lib.easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // Larger reads than the library's 16 KiB: fewer callbacks and TLS records per call on
    // bodies of many megabytes.
    lib.easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (!request.ca_file.empty()) {
        lib.easy_setopt(handle, CURLOPT_CAINFO, request.ca_file.c_str());
        // Clearing CAPATH leaves the named file as the only source of trusted authorities.
        lib.easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }

    std::string url = request.url;
    // The origin of the current hop, compared against each redirect's target.
    std::optional<Origin> origin = origin_of(url);
    if (!origin) return std::unexpected(error(ErrorKind::builder, "URL"));
    if (request.https_only && !text::equals_ascii_case_insensitive(origin->scheme, "https")) {
        return std::unexpected(error(ErrorKind::builder, "not an https address"));
    }
    // Once cleared, send_auth is never set again, so every hop after one to another origin goes
    // without the token, even a hop that comes back.
    bool send_auth = auth_header != nullptr;
    int redirects = 0;

    for (;;) {
        // Each hop gets only what is left of the one deadline as its libcurl timeout: with 90 s
        // and a first hop taking 30 s, the second may take at most 60 s. The cast rounds down, so
        // under 1 ms left ends the exchange here.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(error(ErrorKind::send, "deadline"));
        lib.easy_setopt(handle, CURLOPT_URL, url.c_str());
        lib.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        lib.easy_setopt(handle, CURLOPT_HTTPHEADER, send_auth ? auth_header.get() : plain_headers.get());
        // Reset per hop; received is not, but redirect bodies never add to it.
        transfer.head = Head{};
        transfer.head_done = false;
        transfer.redirecting = false;

        const CURLcode code = lib.easy_perform(handle);
        // Causes are tested from most to least specific: the size limit, then a hook's or a thrown
        // abort, then a failure after the final head (body broken off or timed out), then a
        // malformed first URL, and otherwise a failure to get any response.
        if (code != CURLE_OK) {
            if (transfer.too_large) {
                return std::unexpected(error(ErrorKind::body_too_large, {}, std::move(transfer.head)));
            }
            if (transfer.aborted) {
                return std::unexpected(error(ErrorKind::aborted, {}, std::move(transfer.head)));
            }
            if (transfer.head_done && !transfer.redirecting) {
                return std::unexpected(
                    error(ErrorKind::body, lib.easy_strerror(code), std::move(transfer.head)));
            }
            if (code == CURLE_URL_MALFORMAT && redirects == 0) {
                return std::unexpected(error(ErrorKind::builder, lib.easy_strerror(code)));
            }
            return std::unexpected(error(ErrorKind::send, lib.easy_strerror(code)));
        }
        // A perform that succeeds without a final head, such as one with only 1xx responses,
        // counts as no response.
        if (!transfer.head_done) return std::unexpected(error(ErrorKind::send, "no response"));

        if (!transfer.redirecting) break;
        // With max_redirects 10 the eleventh redirect fails, and with 0 the first one does.
        if (++redirects > request.max_redirects) {
            return std::unexpected(error(ErrorKind::redirect, "too many redirects"));
        }
        char* next = nullptr;
        // libcurl gives the Location resolved against the current URL even with following switched
        // off; null means it gave none.
        lib.easy_getinfo(handle, CURLINFO_REDIRECT_URL, &next);
        if (next == nullptr) return std::unexpected(error(ErrorKind::redirect, "no usable location"));
        std::string next_url = next;
        std::optional<Origin> next_origin = origin_of(next_url);
        if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https")) {
            return std::unexpected(error(ErrorKind::redirect, "unusable location"));
        }
        if (request.https_only && !text::equals_ascii_case_insensitive(next_origin->scheme, "https")) {
            return std::unexpected(error(ErrorKind::redirect, "redirect to an address that is not https"));
        }
        // The token was given for one server: never hand it to another.
        if (!same_origin(*origin, *next_origin)) send_auth = false;
        url = std::move(next_url);
        origin = std::move(next_origin);
    }

    char* effective = nullptr;
    lib.easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    // Falls back to the last hop's URL when libcurl reports none.
    transfer.head.final_url = effective != nullptr ? effective : url;
    response.head = std::move(transfer.head);
    response.body_size = transfer.received;
    return response;
}

// Codes not listed, 306 among them, fall to the default.
std::string_view reason_phrase(long status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace quillaret::http
