// A URL parser after the WHATWG URL Standard.
//
// The web views parse addresses with WebKit's own parser, and the navigation hooks judge what
// WebKit reports with this one; the two must read every address alike. WebKitGTK 2.50 agrees
// with this parser on the standard's recent changes ("^" percent-encoded in paths, an opaque
// path's last space before a query or fragment kept as "%20") and on the international host
// names tried; an address it hands over that this parser refuses is never loaded.
//
// Everything in the program that parses, compares, resolves or logs a URL goes through this
// module; nothing parses URLs by hand. It has no dependency on GTK and compiles as C++20 with
// both GCC and clang (the fuzzers build with clang 14, whose standard library has no
// <expected>), so failures travel in the small ParseResult below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillaret::url {

enum class ParseError : std::uint8_t {
    relative_url_without_base,
    relative_url_with_cannot_be_a_base_base,
    empty_host,
    invalid_international_domain_name,
    invalid_port_number,
    invalid_ipv4_address,
    invalid_ipv6_address,
    invalid_domain_character,
};

// The fixed English description of a failure, e.g. "relative URL without a base". These texts
// follow "Invalid URL: " in messages that reach pages.
std::string_view describe(ParseError error) noexcept;

enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

class Url;

template <class T>
class ParseResult {
public:
    ParseResult(T value) : m_value(std::move(value)) {}  // NOLINT: implicit by design
    ParseResult(ParseError error) : m_error(error) {}    // NOLINT: implicit by design

    explicit operator bool() const noexcept { return m_value.has_value(); }
    bool has_value() const noexcept { return m_value.has_value(); }
    T& operator*() & { return *m_value; }
    const T& operator*() const& { return *m_value; }
    T&& operator*() && { return std::move(*m_value); }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }
    T& value() & { return *m_value; }
    const T& value() const& { return *m_value; }
    ParseError error() const noexcept { return m_error; }

private:
    std::optional<T> m_value;
    ParseError m_error{};
};

// A parsed URL. Accessors return views into the serialisation, which setters invalidate.
class Url {
public:
    // The basic URL parser: `input` against an optional `base`.
    static ParseResult<Url> parse(std::string_view input, const Url* base = nullptr);

    // The whole serialisation ("href"), fragment included.
    std::string_view href() const noexcept { return m_href; }
    const std::string& str() const noexcept { return m_href; }

    std::string_view scheme() const noexcept;  // lower case, without ":"
    bool is_special() const noexcept;          // http, https, ws, wss, ftp, file
    std::string_view username() const noexcept;
    std::string_view password() const noexcept;
    bool has_host() const noexcept;            // host is not null (an empty host counts)
    HostKind host_kind() const noexcept;
    std::string_view host() const noexcept;    // serialised host; "[...]" for IPv6; "" when none
    std::optional<std::uint16_t> port() const noexcept;  // none when absent or the default
    std::optional<std::uint16_t> port_or_default() const noexcept;
    bool has_opaque_path() const noexcept;     // mailto:, data:, javascript: ...
    std::string_view path() const noexcept;    // serialised path, percent-encoded
    std::vector<std::string_view> path_segments() const;  // empty for an opaque path
    bool has_query() const noexcept;           // present, possibly empty
    std::string_view query() const noexcept;   // without "?"
    bool has_fragment() const noexcept;
    std::string_view fragment() const noexcept;  // without "#"

    // The serialised origin: "scheme://host[:port]" for a tuple origin, "null" for an opaque one.
    std::string origin() const;
    bool has_opaque_origin() const noexcept;
    bool same_origin(const Url& other) const noexcept;

    // Replace the path (parsed in the path state, as the URL Standard's pathname setter does);
    // no effect on a URL with an opaque path.
    void set_path(std::string_view path);
    // Replace the query; std::nullopt removes it, "" leaves an empty query.
    void set_query(std::optional<std::string_view> query);
    void set_fragment(std::optional<std::string_view> fragment);

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.m_href == b.m_href; }

private:
    std::string m_href;
    // Offsets into m_href of the components (see url.cpp for their layout).
    static constexpr std::uint32_t npos = 0xFFFFFFFFu;
    std::uint32_t m_scheme_end = 0;
    std::uint32_t m_username_start = 0;
    std::uint32_t m_username_end = 0;
    std::uint32_t m_password_end = 0;
    std::uint32_t m_host_start = 0;
    std::uint32_t m_host_end = 0;
    std::uint32_t m_port_end = 0;
    std::uint32_t m_path_start = 0;
    std::uint32_t m_query_start = npos;     // index of "?", or npos
    std::uint32_t m_fragment_start = npos;  // index of "#", or npos
    std::optional<std::uint16_t> m_port;
    HostKind m_host_kind = HostKind::none;
    std::uint8_t m_scheme_type = 0;  // detail::SchemeType
    bool m_opaque_path = false;

    friend class UrlBuilder;
};

// application/x-www-form-urlencoded parsing: split at "&", "+" as a blank, percent-decoding,
// invalid UTF-8 replaced by U+FFFD. Empty sequences are skipped, as the standard says.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Percent-decode bytes (no "+" handling). Invalid sequences are left as they are.
std::string percent_decode(std::string_view input);

// Domain to ASCII with UTS 46 processing as the URL Standard configures it.
ParseResult<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace quillaret::url
