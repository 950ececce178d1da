// The basic URL parser (https://url.spec.whatwg.org/#concept-basic-url-parser), the URL
// accessors and setters, and the origin.
//
// A Url is one string, its serialisation, plus offsets of the components in it. The parser
// writes the serialisation directly, in order, into a buffer reserved once, so a parse makes a
// single allocation unless percent-encoding outgrows the reservation (or the input needs
// cleaning first: tabs, newlines, ill-formed UTF-8).
//
//   https://user:pass@example.com:1234/foo/bar?baz#quux
//        |  |   |    |          |    |       |   |
//        |  |   |    |          |    |       |   m_fragment_start (the "#"), or npos
//        |  |   |    |          |    |       m_query_start (the "?"), or npos
//        |  |   |    |          |    m_port_end, m_path_start (m_port_end + 2 behind "/.")
//        |  |   |    |          m_host_end (the ":" before the port, if there is one)
//        |  |   |    m_host_start (just after the "@")
//        |  |   m_password_end (the password starts after the ":" at m_username_end)
//        |  m_username_start (after "//"), m_username_end
//        m_scheme_end (the ":")
//
// Without a host, all of the authority offsets equal m_scheme_end + 1. Each state below is a
// function named after the URL Standard's state; states pass the input position along and never
// go back further than the standard's "decrease pointer by 1".
#include "platform/url/url.hpp"

#include <cstring>
#include <functional>

#include "platform/url/detail.hpp"
#include "platform/text/text.hpp"

namespace quillaret::url {

using detail::SchemeType;

std::string_view describe(ParseError error) noexcept {
    switch (error) {
        case ParseError::relative_url_without_base: return "relative URL without a base";
        case ParseError::relative_url_with_cannot_be_a_base_base:
            return "relative URL with a cannot-be-a-base base";
        case ParseError::empty_host: return "empty host";
        case ParseError::invalid_international_domain_name:
            return "invalid international domain name";
        case ParseError::invalid_port_number: return "invalid port number";
        case ParseError::invalid_ipv4_address: return "invalid IPv4 address";
        case ParseError::invalid_ipv6_address: return "invalid IPv6 address";
        case ParseError::invalid_domain_character: return "invalid domain character";
    }
    return "invalid URL";
}

namespace detail {

SchemeType scheme_type_of(std::string_view s) noexcept {
    switch (s.size()) {
        case 2: return s == "ws" ? SchemeType::ws : SchemeType::not_special;
        case 3:
            if (s == "wss") return SchemeType::wss;
            if (s == "ftp") return SchemeType::ftp;
            return SchemeType::not_special;
        case 4:
            if (s == "http") return SchemeType::http;
            if (s == "file") return SchemeType::file;
            return SchemeType::not_special;
        case 5: return s == "https" ? SchemeType::https : SchemeType::not_special;
        default: return SchemeType::not_special;
    }
}

std::optional<std::uint16_t> default_port(SchemeType type) noexcept {
    switch (type) {
        case SchemeType::http:
        case SchemeType::ws: return 80;
        case SchemeType::https:
        case SchemeType::wss: return 443;
        case SchemeType::ftp: return 21;
        case SchemeType::file:
        case SchemeType::not_special: break;
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

constexpr std::uint32_t npos = 0xFFFFFFFFu;
// Inputs (with the base) above this size are refused, so that every offset fits in 32 bits even
// when percent-encoding triples the input.
constexpr std::size_t max_input_size = std::size_t{1} << 30;

// https://url.spec.whatwg.org/#single-dot-path-segment (on the percent-encoded buffer)
bool is_single_dot(std::string_view s) noexcept {
    return s == "." || text::equals_ascii_case_insensitive(s, "%2e");
}

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot(std::string_view s) noexcept {
    switch (s.size()) {
        case 2: return s == "..";
        case 4:
            return text::equals_ascii_case_insensitive(s, ".%2e") ||
                   text::equals_ascii_case_insensitive(s, "%2e.");
        case 6: return text::equals_ascii_case_insensitive(s, "%2e%2e");
        default: return false;
    }
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && detail::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

std::uint32_t u32(std::size_t v) noexcept { return static_cast<std::uint32_t>(v); }

}  // namespace

// The parser's state: the URL being written and the position in the input.
class UrlBuilder {
public:
    using Result = std::optional<ParseError>;

    UrlBuilder(Url& url, std::string_view input, const Url* base, bool path_override)
        : m_url(url), m_out(url.m_href), m_in(input), m_base(base), m_override(path_override),
          m_type(static_cast<SchemeType>(url.m_scheme_type)) {}

    Result parse();

    // The path of `m_url` (truncated at its authority) parsed from the input as the pathname
    // setter does: the path start state with a state override.
    void parse_path_override() {
        start_path();
        path_start_state(0);
    }

private:
    bool special() const noexcept { return m_type != SchemeType::not_special; }
    int at(std::size_t p) const noexcept {
        return p < m_in.size() ? static_cast<unsigned char>(m_in[p]) : -1;
    }

    Result relative_state(std::size_t p);
    Result relative_slash_state(std::size_t p);
    Result authority_state(std::size_t p);
    Result host_state(std::size_t p, std::size_t end);
    Result port_state(std::size_t p, std::size_t end);
    Result path_start_state(std::size_t p);
    Result path_state(std::size_t p);
    Result opaque_path_state(std::size_t p);
    Result query_state(std::size_t p);
    Result fragment_state(std::size_t p);
    Result file_state(std::size_t p);
    Result file_slash_state(std::size_t p);
    Result file_host_state(std::size_t p);
    Result finish();

    void set_scheme(std::string_view lower_case_scheme_with_colon, SchemeType type);
    void no_authority();
    void empty_file_host();
    void copy_base_authority();
    void copy_base_path();
    void copy_base_query();
    void start_path() { m_url.m_path_start = u32(m_out.size()); }
    void shorten_path();
    std::size_t open_segment() {
        m_out += '/';
        return m_out.size();
    }
    void close_segment(std::size_t segment_start, bool slash_follows);
    bool starts_with_windows_drive_letter(std::size_t p) const noexcept;

    Url& m_url;
    std::string& m_out;
    std::string_view m_in;
    const Url* m_base;
    bool m_override;
    SchemeType m_type;
};

UrlBuilder::Result UrlBuilder::parse() {
    const std::string_view in = m_in;
    const std::size_t n = in.size();
    if (n + (m_base ? m_base->m_href.size() : 0) > max_input_size) {
        return ParseError::relative_url_without_base;
    }

    // Scheme start state and scheme state: an ASCII alpha, then scheme code points up to ":".
    std::size_t scheme_length = 0;
    if (n > 0 && detail::is_ascii_alpha(in[0])) {
        std::size_t i = 1;
        while (i < n && detail::has_flag(in[i], detail::scheme_code_point)) ++i;
        if (i < n && in[i] == ':') scheme_length = i;
    }

    // Reserve once: the input, some room for what the serialiser adds ("/", "//"), and the base
    // when the input may resolve against it.
    std::size_t capacity = n + 16;
    if (m_base != nullptr &&
        (scheme_length == 0 || text::equals_ascii_case_insensitive(in.substr(0, scheme_length), m_base->scheme()))) {
        capacity += m_base->m_href.size();
    }
    m_out.reserve(capacity);

    if (scheme_length == 0) {
        // No scheme state.
        // 1. If base is null, or base has an opaque path and c is not "#", return failure.
        if (m_base == nullptr) return ParseError::relative_url_without_base;
        if (m_base->m_opaque_path) {
            if (n == 0 || in[0] != '#') {
                return ParseError::relative_url_with_cannot_be_a_base_base;
            }
            // 2. Otherwise, if base has an opaque path and c is "#": base's scheme, path and
            //    query, an empty fragment, and the fragment state.
            const std::size_t end = m_base->m_fragment_start != npos ? m_base->m_fragment_start
                                                                      : m_base->m_href.size();
            set_scheme(std::string_view(m_base->m_href.data(), m_base->m_scheme_end + 1),
                       static_cast<SchemeType>(m_base->m_scheme_type));
            copy_base_authority();
            m_url.m_opaque_path = true;
            m_url.m_path_start = m_base->m_path_start;
            m_out.append(m_base->m_href, m_out.size(), end - m_out.size());
            m_url.m_query_start = m_base->m_query_start;
            return fragment_state(1);
        }
        // 3. Otherwise, if base's scheme is not "file", relative state, pointer decreased.
        if (static_cast<SchemeType>(m_base->m_scheme_type) != SchemeType::file) {
            return relative_state(0);
        }
        // 4. Otherwise, file state, pointer decreased.
        set_scheme("file:", SchemeType::file);
        return file_state(0);
    }

    // Scheme state, c is ":": set url's scheme to buffer (lower-cased).
    m_out.append(in.data(), scheme_length + 1);
    {
        char* scheme = m_out.data();
        for (std::size_t i = 0; i < scheme_length; ++i) scheme[i] = detail::ascii_lower(scheme[i]);
    }
    m_url.m_scheme_end = u32(scheme_length);
    m_type = detail::scheme_type_of(std::string_view(m_out.data(), scheme_length));
    m_url.m_scheme_type = static_cast<std::uint8_t>(m_type);
    std::size_t p = scheme_length + 1;

    // If url's scheme is "file": file state.
    if (m_type == SchemeType::file) return file_state(p);

    // Otherwise, if url is special, base is non-null, and base's scheme is url's scheme:
    // special relative or authority state.
    if (special() && m_base != nullptr && static_cast<SchemeType>(m_base->m_scheme_type) == m_type) {
        if (at(p) == '/' && at(p + 1) == '/') {
            // Special authority ignore slashes state.
            p += 2;
            while (at(p) == '/' || at(p) == '\\') ++p;
            return authority_state(p);
        }
        return relative_state(p);
    }

    // Otherwise, if url is special: special authority slashes state, then special authority
    // ignore slashes state (which skips any run of "/" and "\").
    if (special()) {
        while (at(p) == '/' || at(p) == '\\') ++p;
        return authority_state(p);
    }

    // Otherwise, if remaining starts with "/": path or authority state.
    if (at(p) == '/') {
        ++p;
        if (at(p) == '/') return authority_state(p + 1);
        no_authority();
        start_path();
        return path_state(p);
    }

    // Otherwise: an opaque path.
    no_authority();
    return opaque_path_state(p);
}

void UrlBuilder::set_scheme(std::string_view lower_case_scheme_with_colon, SchemeType type) {
    m_out.assign(lower_case_scheme_with_colon);
    m_url.m_scheme_end = u32(lower_case_scheme_with_colon.size() - 1);
    m_type = type;
    m_url.m_scheme_type = static_cast<std::uint8_t>(type);
}

void UrlBuilder::no_authority() {
    const auto here = u32(m_out.size());
    m_url.m_username_start = m_url.m_username_end = m_url.m_password_end = here;
    m_url.m_host_start = m_url.m_host_end = m_url.m_port_end = here;
    m_url.m_host_kind = HostKind::none;
    m_url.m_port.reset();
}

// The file scheme's empty host: "//" and nothing between it and the path.
void UrlBuilder::empty_file_host() {
    m_out += "//";
    const auto here = u32(m_out.size());
    m_url.m_username_start = m_url.m_username_end = m_url.m_password_end = here;
    m_url.m_host_start = m_url.m_host_end = m_url.m_port_end = here;
    m_url.m_host_kind = HostKind::empty;
    m_url.m_port.reset();
}

// Base's username, password, host and port. The output so far is base's scheme and ":", so the
// base's offsets carry over unchanged.
void UrlBuilder::copy_base_authority() {
    const Url& b = *m_base;
    m_out.append(b.m_href, b.m_scheme_end + 1, b.m_port_end - (b.m_scheme_end + 1));
    m_url.m_username_start = b.m_username_start;
    m_url.m_username_end = b.m_username_end;
    m_url.m_password_end = b.m_password_end;
    m_url.m_host_start = b.m_host_start;
    m_url.m_host_end = b.m_host_end;
    m_url.m_port_end = b.m_port_end;
    m_url.m_host_kind = b.m_host_kind;
    m_url.m_port = b.m_port;
}

void UrlBuilder::copy_base_path() {
    start_path();
    m_out.append(m_base->path());
}

void UrlBuilder::copy_base_query() {
    if (m_base->m_query_start == npos) return;
    m_url.m_query_start = u32(m_out.size());
    m_out += '?';
    m_out.append(m_base->query());
}

// https://url.spec.whatwg.org/#relative-state
UrlBuilder::Result UrlBuilder::relative_state(std::size_t p) {
    // 1-2. Assert: base's scheme is not "file". Set url's scheme to base's scheme.
    set_scheme(std::string_view(m_base->m_href.data(), m_base->m_scheme_end + 1),
               static_cast<SchemeType>(m_base->m_scheme_type));
    const int c = at(p);
    // 3-4. If c is "/" (or "\" for a special URL): relative slash state.
    if (c == '/' || (special() && c == '\\')) return relative_slash_state(p + 1);
    // 5.1. Base's username, password, host, port, path and query.
    copy_base_authority();
    copy_base_path();
    if (c == -1) {
        copy_base_query();
        return finish();
    }
    // 5.2. If c is "?", set url's query to the empty string and state to query state.
    if (c == '?') return query_state(p + 1);
    // 5.3. Otherwise, if c is "#", fragment state.
    if (c == '#') {
        copy_base_query();
        return fragment_state(p + 1);
    }
    // 5.4. Otherwise: query to null, shorten url's path, path state with pointer decreased.
    shorten_path();
    return path_state(p);
}

// https://url.spec.whatwg.org/#relative-slash-state
UrlBuilder::Result UrlBuilder::relative_slash_state(std::size_t p) {
    const int c = at(p);
    // 1. If url is special and c is "/" or "\": special authority ignore slashes state.
    if (special() && (c == '/' || c == '\\')) {
        while (at(p) == '/' || at(p) == '\\') ++p;
        return authority_state(p);
    }
    // 2. Otherwise, if c is "/", authority state.
    if (c == '/') return authority_state(p + 1);
    // 3. Otherwise: base's username, password, host and port; path state, pointer decreased.
    copy_base_authority();
    start_path();
    return path_state(p);
}

// https://url.spec.whatwg.org/#authority-state
UrlBuilder::Result UrlBuilder::authority_state(std::size_t p) {
    const std::size_t n = m_in.size();
    const bool is_special = special();
    // The authority ends at EOF, "/", "?", "#", or "\" for a special URL; everything before its
    // last "@" is credentials.
    constexpr std::uint16_t marks =
        detail::path_stop | detail::question_mark | detail::hash_sign | detail::at_sign;
    std::size_t end = p;
    std::size_t at_sign = std::string_view::npos;
    while (true) {
        end = detail::skip_unflagged<marks>(m_in, end);
        if (end == n) break;
        const char c = m_in[end];
        if (c == '/' || c == '?' || c == '#' || (is_special && c == '\\')) break;
        if (c == '@') at_sign = end;
        ++end;
    }
    m_out += "//";
    m_url.m_username_start = u32(m_out.size());
    std::size_t host_begin = p;
    // Credentials: the username up to the first ":", the password after it, each "@" and ":" in
    // them percent-encoded by the userinfo set (the same result as the standard's per-"@"
    // buffer handling).
    if (at_sign != std::string_view::npos) {
        // If atSignSeen is true and buffer is the empty string, host-missing, failure.
        if (at_sign + 1 == end) return ParseError::empty_host;
        const std::string_view credentials = m_in.substr(p, at_sign - p);
        const std::size_t colon = credentials.find(':');
        detail::append_percent_encoded(m_out, credentials.substr(0, colon), detail::userinfo_set);
        m_url.m_username_end = u32(m_out.size());
        if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
            m_out += ':';
            detail::append_percent_encoded(m_out, credentials.substr(colon + 1),
                                           detail::userinfo_set);
        }
        m_url.m_password_end = u32(m_out.size());
        if (m_url.m_password_end > m_url.m_username_start) m_out += '@';
        host_begin = at_sign + 1;
    } else {
        m_url.m_username_end = m_url.m_password_end = u32(m_out.size());
    }
    m_url.m_host_start = u32(m_out.size());
    return host_state(host_begin, end);
}

// https://url.spec.whatwg.org/#host-state (the part of the authority after any "@")
UrlBuilder::Result UrlBuilder::host_state(std::size_t p, std::size_t end) {
    // The host ends at a ":" outside brackets, or with the authority.
    const std::string_view authority = m_in.substr(p, end - p);
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && authority.substr(0, colon).find('[') != std::string_view::npos) {
        // A "[" before the ":": follow the standard's insideBrackets flag.
        bool inside_brackets = false;
        colon = std::string_view::npos;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            const char c = authority[i];
            if (c == '[') {
                inside_brackets = true;
            } else if (c == ']') {
                inside_brackets = false;
            } else if (c == ':' && !inside_brackets) {
                colon = i;
                break;
            }
        }
    }
    if (colon != std::string_view::npos) colon += p;
    const std::size_t host_end = colon != std::string_view::npos ? colon : end;
    // An empty buffer before ":", or an empty host of a special URL: host-missing, failure.
    if (host_end == p && (colon != std::string_view::npos || special())) {
        return ParseError::empty_host;
    }
    HostKind kind = HostKind::none;
    if (auto error = detail::parse_host(m_in.substr(p, host_end - p), !special(), m_out, kind)) {
        return error;
    }
    m_url.m_host_kind = kind;
    m_url.m_host_end = u32(m_out.size());
    if (colon != std::string_view::npos) {
        if (auto error = port_state(colon + 1, end)) return error;
    }
    m_url.m_port_end = u32(m_out.size());
    start_path();
    return path_start_state(end);
}

// https://url.spec.whatwg.org/#port-state
UrlBuilder::Result UrlBuilder::port_state(std::size_t p, std::size_t end) {
    std::uint32_t value = 0;
    for (std::size_t i = p; i < end; ++i) {
        const char c = m_in[i];
        // Anything but digits before the end of the authority: port-invalid, failure.
        if (!detail::is_ascii_digit(c)) return ParseError::invalid_port_number;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // If port is greater than 2^16 - 1, port-out-of-range, failure.
        if (value > 65535) return ParseError::invalid_port_number;
    }
    // An empty buffer leaves the port null; the scheme's default port is null too.
    if (end == p) return std::nullopt;
    const auto port = static_cast<std::uint16_t>(value);
    if (detail::default_port(m_type) == port) return std::nullopt;
    m_out += ':';
    char digits[8];
    std::size_t len = 0;
    std::uint32_t v = value;
    do {
        digits[len++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (len > 0) m_out += digits[--len];
    m_url.m_port = port;
    return std::nullopt;
}

// https://url.spec.whatwg.org/#path-start-state
UrlBuilder::Result UrlBuilder::path_start_state(std::size_t p) {
    const int c = at(p);
    // 1. If url is special: path state, and "/" or "\" is consumed.
    if (special()) {
        if (c == '/' || c == '\\') ++p;
        return path_state(p);
    }
    // 2-3. Without a state override, "?" starts the query and "#" the fragment.
    if (!m_override && c == '?') return query_state(p + 1);
    if (!m_override && c == '#') return fragment_state(p + 1);
    // 4. Otherwise, if c is not the EOF code point: path state, "/" consumed.
    if (c != -1) {
        if (c == '/') ++p;
        return path_state(p);
    }
    // 5. Otherwise, if state override is given and url's host is null, append the empty
    //    string to url's path.
    if (m_override && m_url.m_host_kind == HostKind::none) m_out += '/';
    return finish();
}

bool UrlBuilder::starts_with_windows_drive_letter(std::size_t p) const noexcept {
    // https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
    if (m_in.size() < p + 2) return false;
    if (!is_windows_drive_letter(m_in.substr(p, 2))) return false;
    if (m_in.size() == p + 2) return true;
    const char c = m_in[p + 2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void UrlBuilder::shorten_path() {
    const std::size_t start = m_url.m_path_start;
    const std::size_t length = m_out.size() - start;
    if (length == 0) return;
    // 3. If url's scheme is "file", path's size is 1, and path[0] is a normalized Windows drive
    //    letter, then return.
    if (m_type == SchemeType::file && length == 3 && detail::is_ascii_alpha(m_out[start + 1]) &&
        m_out[start + 2] == ':') {
        return;
    }
    // 4. Remove path's last item.
    m_out.resize(m_out.rfind('/'));
}

// The end of a segment in the path state: the segment (percent-encoded, already written after
// its "/") is checked for "." and "..".
void UrlBuilder::close_segment(std::size_t segment_start, bool slash_follows) {
    const std::string_view segment(m_out.data() + segment_start, m_out.size() - segment_start);
    // Most segments are none of the special ones: longer than six bytes, or not starting with
    // ".", "%" or (for a drive letter) a letter of a file URL.
    if (segment.empty() || segment.size() > 6) return;
    if (segment[0] != '.' && segment[0] != '%' && m_type != SchemeType::file) return;
    if (is_double_dot(segment)) {
        // Shorten url's path; unless c is "/" (or "\"), append the empty string to the path.
        m_out.resize(segment_start - 1);
        shorten_path();
        if (!slash_follows) m_out += '/';
    } else if (is_single_dot(segment)) {
        m_out.resize(segment_start - 1);
        if (!slash_follows) m_out += '/';
    } else if (m_type == SchemeType::file && segment_start - 1 == m_url.m_path_start &&
               is_windows_drive_letter(segment)) {
        // If url's scheme is "file", url's path is empty, and buffer is a Windows drive
        // letter, then replace the second code point in buffer with ":".
        m_out[segment_start + 1] = ':';
    }
}

// https://url.spec.whatwg.org/#path-state
UrlBuilder::Result UrlBuilder::path_state(std::size_t p) {
    const std::size_t n = m_in.size();
    const bool is_special = special();
    constexpr std::uint16_t attention = detail::path_set | detail::path_stop;
    std::size_t segment_start = open_segment();
    while (true) {
        const std::size_t run = detail::skip_unflagged<attention>(m_in, p);
        m_out.append(m_in.data() + p, run - p);
        p = run;
        if (p == n) {
            close_segment(segment_start, false);
            return finish();
        }
        const char c = m_in[p];
        if (c == '/' || (c == '\\' && is_special)) {
            close_segment(segment_start, true);
            segment_start = open_segment();
            ++p;
            continue;
        }
        if (!m_override && (c == '?' || c == '#')) {
            close_segment(segment_start, false);
            return c == '?' ? query_state(p + 1) : fragment_state(p + 1);
        }
        // UTF-8 percent-encode c using the path percent-encode set ("\" of a URL that is not
        // special is not in it).
        detail::append_percent_encoded(m_out, m_in.substr(p, 1), detail::path_set);
        ++p;
    }
}

// https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
UrlBuilder::Result UrlBuilder::opaque_path_state(std::size_t p) {
    m_url.m_opaque_path = true;
    start_path();
    const std::size_t end =
        detail::append_percent_encoded_until<detail::c0_control_set,
                                             detail::question_mark | detail::hash_sign>(m_out, m_in, p);
    if (end == m_in.size()) return finish();
    // A space right before the query or the fragment is encoded, so that the path never ends in
    // a space: removing the query or fragment later leaves a URL that parses back to itself.
    if (m_out.size() > m_url.m_path_start && m_out.back() == ' ') {
        m_out.back() = '%';
        m_out += "20";
    }
    return m_in[end] == '?' ? query_state(end + 1) : fragment_state(end + 1);
}

// https://url.spec.whatwg.org/#query-state
UrlBuilder::Result UrlBuilder::query_state(std::size_t p) {
    m_url.m_query_start = u32(m_out.size());
    m_out += '?';
    const std::size_t end =
        special() ? detail::append_percent_encoded_until<detail::special_query_set, detail::hash_sign>(m_out, m_in, p)
                  : detail::append_percent_encoded_until<detail::query_set, detail::hash_sign>(m_out, m_in, p);
    if (end != m_in.size()) return fragment_state(end + 1);
    return finish();
}

// https://url.spec.whatwg.org/#fragment-state
UrlBuilder::Result UrlBuilder::fragment_state(std::size_t p) {
    m_url.m_fragment_start = u32(m_out.size());
    m_out += '#';
    detail::append_percent_encoded_until<detail::fragment_set, 0>(m_out, m_in, p);
    return finish();
}

// https://url.spec.whatwg.org/#file-state
UrlBuilder::Result UrlBuilder::file_state(std::size_t p) {
    // 1-2. url's scheme is "file" and its host the empty string.
    const int c = at(p);
    // 3. If c is "/" or "\": file slash state.
    if (c == '/' || c == '\\') return file_slash_state(p + 1);
    // 4. Otherwise, if base is non-null and base's scheme is "file":
    if (m_base != nullptr && static_cast<SchemeType>(m_base->m_scheme_type) == SchemeType::file) {
        // 4.1. Base's host, path and query.
        copy_base_authority();
        copy_base_path();
        if (c == -1) {
            copy_base_query();
            return finish();
        }
        if (c == '?') return query_state(p + 1);
        if (c == '#') {
            copy_base_query();
            return fragment_state(p + 1);
        }
        // 4.4. Query to null; unless the rest starts with a Windows drive letter, shorten the
        //      path, else empty it; path state with pointer decreased.
        if (!starts_with_windows_drive_letter(p)) {
            shorten_path();
        } else {
            m_out.resize(m_url.m_path_start);
        }
        return path_state(p);
    }
    // 5. Otherwise, path state, pointer decreased.
    empty_file_host();
    start_path();
    return path_state(p);
}

// https://url.spec.whatwg.org/#file-slash-state
UrlBuilder::Result UrlBuilder::file_slash_state(std::size_t p) {
    const int c = at(p);
    // 1. If c is "/" or "\": file host state.
    if (c == '/' || c == '\\') return file_host_state(p + 1);
    // 2.1. If base is non-null and base's scheme is "file": base's host, and base's drive
    //      letter unless the rest starts with one.
    if (m_base != nullptr && static_cast<SchemeType>(m_base->m_scheme_type) == SchemeType::file) {
        copy_base_authority();
        start_path();
        if (!starts_with_windows_drive_letter(p)) {
            const std::string_view base_path = m_base->path();
            if (base_path.size() >= 3 && detail::is_ascii_alpha(base_path[1]) &&
                base_path[2] == ':' && (base_path.size() == 3 || base_path[3] == '/')) {
                m_out.append(base_path.substr(0, 3));
            }
        }
    } else {
        empty_file_host();
        start_path();
    }
    // 2.2. Path state, pointer decreased.
    return path_state(p);
}

// https://url.spec.whatwg.org/#file-host-state
UrlBuilder::Result UrlBuilder::file_host_state(std::size_t p) {
    std::size_t end = p;
    while (end < m_in.size()) {
        const char c = m_in[end];
        if (c == '/' || c == '\\' || c == '?' || c == '#') break;
        ++end;
    }
    const std::string_view buffer = m_in.substr(p, end - p);
    empty_file_host();
    // 1.1. If buffer is a Windows drive letter: path state (the buffer is the first segment).
    if (is_windows_drive_letter(buffer)) {
        start_path();
        return path_state(p);
    }
    // 1.2. Otherwise, if buffer is the empty string: host empty, path start state.
    if (!buffer.empty()) {
        // 1.3. Host parse buffer; "localhost" becomes the empty host.
        HostKind kind = HostKind::none;
        if (auto error = detail::parse_host(buffer, false, m_out, kind)) return error;
        const std::string_view host(m_out.data() + m_url.m_host_start,
                                    m_out.size() - m_url.m_host_start);
        if (kind == HostKind::domain && host == "localhost") {
            m_out.resize(m_url.m_host_start);
            kind = HostKind::empty;
        }
        m_url.m_host_kind = kind;
        m_url.m_host_end = m_url.m_port_end = u32(m_out.size());
    }
    start_path();
    return path_start_state(end);
}

UrlBuilder::Result UrlBuilder::finish() {
    // https://url.spec.whatwg.org/#url-serializing step 3: a URL without a host whose path
    // starts with an empty segment ("//") serialises its path behind "/.", so that it does not
    // read as an authority.
    if (m_url.m_host_kind == HostKind::none && !m_url.m_opaque_path) {
        const std::size_t start = m_url.m_path_start;
        const std::size_t end = m_url.m_query_start != npos      ? m_url.m_query_start
                                : m_url.m_fragment_start != npos ? m_url.m_fragment_start
                                                                 : m_out.size();
        if (end - start >= 2 && m_out[start] == '/' && m_out[start + 1] == '/') {
            m_out.insert(start, "/.");
            m_url.m_path_start += 2;
            if (m_url.m_query_start != npos) m_url.m_query_start += 2;
            if (m_url.m_fragment_start != npos) m_url.m_fragment_start += 2;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Url

ParseResult<Url> Url::parse(std::string_view input, const Url* base) {
    std::string storage;
    const std::string_view cleaned = detail::clean_input(input, storage, true);
    Url url;
    UrlBuilder builder(url, cleaned, base, false);
    if (auto error = builder.parse()) return *error;
    return ParseResult<Url>(std::move(url));
}

std::string_view Url::scheme() const noexcept {
    return std::string_view(m_href).substr(0, m_scheme_end);
}

bool Url::is_special() const noexcept {
    return static_cast<SchemeType>(m_scheme_type) != SchemeType::not_special;
}

std::string_view Url::username() const noexcept {
    return std::string_view(m_href).substr(m_username_start, m_username_end - m_username_start);
}

std::string_view Url::password() const noexcept {
    if (m_password_end <= m_username_end) return {};
    return std::string_view(m_href).substr(m_username_end + 1,
                                           m_password_end - m_username_end - 1);
}

bool Url::has_host() const noexcept { return m_host_kind != HostKind::none; }

HostKind Url::host_kind() const noexcept { return m_host_kind; }

std::string_view Url::host() const noexcept {
    return std::string_view(m_href).substr(m_host_start, m_host_end - m_host_start);
}

std::optional<std::uint16_t> Url::port() const noexcept { return m_port; }

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
    if (m_port) return m_port;
    return detail::default_port(static_cast<SchemeType>(m_scheme_type));
}

bool Url::has_opaque_path() const noexcept { return m_opaque_path; }

std::string_view Url::path() const noexcept {
    const std::uint32_t end = m_query_start != npos      ? m_query_start
                              : m_fragment_start != npos ? m_fragment_start
                                                         : static_cast<std::uint32_t>(m_href.size());
    return std::string_view(m_href).substr(m_path_start, end - m_path_start);
}

std::vector<std::string_view> Url::path_segments() const {
    std::vector<std::string_view> segments;
    if (m_opaque_path) return segments;
    std::string_view rest = path();
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the "/" before each segment
        const std::size_t slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash);
    }
    return segments;
}

bool Url::has_query() const noexcept { return m_query_start != npos; }

std::string_view Url::query() const noexcept {
    if (m_query_start == npos) return {};
    const std::uint32_t end =
        m_fragment_start != npos ? m_fragment_start : static_cast<std::uint32_t>(m_href.size());
    return std::string_view(m_href).substr(m_query_start + 1, end - m_query_start - 1);
}

bool Url::has_fragment() const noexcept { return m_fragment_start != npos; }

std::string_view Url::fragment() const noexcept {
    if (m_fragment_start == npos) return {};
    return std::string_view(m_href).substr(m_fragment_start + 1);
}

namespace {

bool has_tuple_origin_scheme(SchemeType type) noexcept {
    return type != SchemeType::not_special && type != SchemeType::file;
}

// The URL whose origin a URL has: itself for a tuple origin, the inner URL of a blob: URL whose
// inner URL is http(s), none for an opaque origin.
// https://url.spec.whatwg.org/#concept-url-origin
std::optional<Url> blob_inner_url(const Url& url) {
    if (url.scheme() != "blob") return std::nullopt;
    auto inner = Url::parse(url.path());
    if (!inner) return std::nullopt;
    if (inner->scheme() != "http" && inner->scheme() != "https") return std::nullopt;
    return std::move(*inner);
}

}  // namespace

std::string Url::origin() const {
    if (has_tuple_origin_scheme(static_cast<SchemeType>(m_scheme_type))) {
        // scheme "://" host [":" port]: the serialisation up to the path without credentials.
        std::string out;
        out.reserve(m_port_end - m_host_start + m_scheme_end + 3);
        out.append(m_href, 0, m_scheme_end);
        out += "://";
        out.append(m_href, m_host_start, m_port_end - m_host_start);
        return out;
    }
    if (auto inner = blob_inner_url(*this)) return inner->origin();
    return "null";
}

bool Url::has_opaque_origin() const noexcept {
    if (has_tuple_origin_scheme(static_cast<SchemeType>(m_scheme_type))) return false;
    return !blob_inner_url(*this).has_value();
}

bool Url::same_origin(const Url& other) const noexcept {
    // Opaque origins are each new and unique: never the same as another.
    std::optional<Url> inner_a;
    std::optional<Url> inner_b;
    const Url* a = this;
    const Url* b = &other;
    if (!has_tuple_origin_scheme(static_cast<SchemeType>(a->m_scheme_type))) {
        inner_a = blob_inner_url(*a);
        if (!inner_a) return false;
        a = &*inner_a;
    }
    if (!has_tuple_origin_scheme(static_cast<SchemeType>(b->m_scheme_type))) {
        inner_b = blob_inner_url(*b);
        if (!inner_b) return false;
        b = &*inner_b;
    }
    return a->scheme() == b->scheme() && a->host() == b->host() && a->m_port == b->m_port;
}

namespace {
// Setters may be given a view into the URL they change (url.set_path(url.path())): such input
// is copied before the serialisation is rewritten.
std::string_view unaliased(std::string_view input, const std::string& href, std::string& storage) {
    const std::less<const char*> before;
    const char* begin = href.data();
    const char* end = href.data() + href.capacity();
    if (input.empty() || before(input.data(), begin) || !before(input.data(), end)) return input;
    storage.assign(input);
    return storage;
}
}  // namespace

void Url::set_path(std::string_view path) {
    // https://url.spec.whatwg.org/#dom-url-pathname
    // 1. If this's URL has an opaque path, then return.
    if (m_opaque_path) return;
    std::string copy;
    std::string storage;
    const std::string_view input =
        detail::clean_input(unaliased(path, m_href, copy), storage, false);
    // Keep the query and fragment aside, empty the path, and parse into the path start state.
    const std::uint32_t suffix_start = m_query_start != npos      ? m_query_start
                                       : m_fragment_start != npos ? m_fragment_start
                                                                  : static_cast<std::uint32_t>(m_href.size());
    const std::string suffix = m_href.substr(suffix_start);
    const bool had_query = m_query_start != npos;
    const bool had_fragment = m_fragment_start != npos;
    const std::uint32_t fragment_offset = had_fragment ? m_fragment_start - suffix_start : 0;
    m_href.resize(m_port_end);
    m_query_start = npos;
    m_fragment_start = npos;
    UrlBuilder builder(*this, input, nullptr, true);
    builder.parse_path_override();
    const auto new_suffix_start = static_cast<std::uint32_t>(m_href.size());
    m_href += suffix;
    if (had_query) m_query_start = new_suffix_start;
    if (had_fragment) m_fragment_start = new_suffix_start + fragment_offset;
}

void Url::set_query(std::optional<std::string_view> query) {
    // https://url.spec.whatwg.org/#dom-url-search, with "" meaning an empty query.
    const std::uint32_t path_end = m_query_start != npos      ? m_query_start
                                   : m_fragment_start != npos ? m_fragment_start
                                                              : static_cast<std::uint32_t>(m_href.size());
    const std::uint32_t query_end =
        m_fragment_start != npos ? m_fragment_start : static_cast<std::uint32_t>(m_href.size());
    std::string replacement;
    if (query) {
        std::string storage;
        const std::string_view input = detail::clean_input(*query, storage, false);
        replacement.reserve(input.size() + 1);
        replacement += '?';
        detail::append_percent_encoded(replacement, input,
                                       is_special() ? detail::special_query_set : detail::query_set);
    }
    m_href.replace(path_end, query_end - path_end, replacement);
    m_query_start = query ? path_end : npos;
    if (m_fragment_start != npos) {
        m_fragment_start = path_end + static_cast<std::uint32_t>(replacement.size());
    }
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    // https://url.spec.whatwg.org/#dom-url-hash, with "" meaning an empty fragment.
    std::string copy;
    if (fragment) fragment = unaliased(*fragment, m_href, copy);
    if (m_fragment_start != npos) m_href.resize(m_fragment_start);
    if (fragment) {
        std::string storage;
        const std::string_view input = detail::clean_input(*fragment, storage, false);
        m_fragment_start = static_cast<std::uint32_t>(m_href.size());
        m_href += '#';
        detail::append_percent_encoded(m_href, input, detail::fragment_set);
    } else {
        m_fragment_start = npos;
    }
}

}  // namespace quillaret::url
