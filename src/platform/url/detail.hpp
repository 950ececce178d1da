// Internals of the URL library, shared by its .cpp files. Not part of the public API.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace quillaret::url::detail {

// ---------------------------------------------------------------------------------------------
// Code point classes. One table of bit flags over bytes; a byte >= 0x80 belongs to every
// percent-encode set (the input is valid UTF-8 by the time it is encoded, so encoding each byte
// of a multi-byte sequence is the URL Standard's "UTF-8 percent-encode" of the code point).

enum CharFlag : std::uint16_t {
    c0_control_set = 1u << 0,     // C0 controls and every code point above U+007E
    fragment_set = 1u << 1,       // https://url.spec.whatwg.org/#fragment-percent-encode-set
    query_set = 1u << 2,          // https://url.spec.whatwg.org/#query-percent-encode-set
    special_query_set = 1u << 3,  // https://url.spec.whatwg.org/#special-query-percent-encode-set
    path_set = 1u << 4,           // https://url.spec.whatwg.org/#path-percent-encode-set
    userinfo_set = 1u << 5,       // https://url.spec.whatwg.org/#userinfo-percent-encode-set
    forbidden_host = 1u << 6,     // https://url.spec.whatwg.org/#forbidden-host-code-point
    forbidden_domain = 1u << 7,   // https://url.spec.whatwg.org/#forbidden-domain-code-point
    path_stop = 1u << 8,          // "/" and "\": the ends of a path segment (besides "?", "#")
};

struct CharTable {
    std::array<std::uint16_t, 256> flags{};
};

constexpr CharTable make_char_table() {
    CharTable t;
    auto add = [&t](std::string_view chars, std::uint16_t flag) {
        for (char c : chars) t.flags[static_cast<unsigned char>(c)] |= flag;
    };
    for (unsigned b = 0; b < 256; ++b) {
        if (b < 0x20 || b > 0x7E) {
            t.flags[b] |= c0_control_set | fragment_set | query_set | special_query_set |
                          path_set | userinfo_set;
        }
        if (b < 0x20 || b == 0x7F) t.flags[b] |= forbidden_domain;
    }
    add(" \"<>`", fragment_set);
    add(" \"#<>", query_set | special_query_set | path_set | userinfo_set);
    add("'", special_query_set);
    add("?`{}", path_set | userinfo_set);
    add("/:;=@[\\]^|", userinfo_set);
    const std::string_view forbidden_host_chars{"\0\t\n\r #/:<>?@[\\]^|", 17};
    add(forbidden_host_chars, forbidden_host | forbidden_domain);
    add("%", forbidden_domain);
    add("/\\", path_stop);
    return t;
}

inline constexpr CharTable char_table = make_char_table();

constexpr bool has_flag(char c, std::uint16_t flag) noexcept {
    return (char_table.flags[static_cast<unsigned char>(c)] & flag) != 0;
}

constexpr bool is_ascii_alpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex_digit(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends `input` to `out`, percent-encoding (upper-case hex) every byte in the set `flag`.
void append_percent_encoded(std::string& out, std::string_view input, std::uint16_t flag);

// The basic URL parser's input clean-up: with `trim`, leading and trailing C0 controls and
// spaces go; ASCII tab and newline go everywhere; ill-formed UTF-8 becomes U+FFFD. Returns
// `input` itself when nothing changes (the common case, no allocation), else a view of `storage`.
std::string_view clean_input(std::string_view input, std::string& storage, bool trim);

// True if `input` is well-formed UTF-8.
bool is_valid_utf8(std::string_view input) noexcept;

// The Encoding Standard's UTF-8 decode (without BOM handling), re-encoded: every ill-formed
// sequence becomes U+FFFD, exactly as the decoder replaces maximal subparts.
void append_utf8_replacing(std::string& out, std::string_view input);

// ---------------------------------------------------------------------------------------------
// Schemes

enum class SchemeType : std::uint8_t { not_special = 0, http, https, ws, wss, ftp, file };

SchemeType scheme_type_of(std::string_view lower_case_scheme) noexcept;
std::optional<std::uint16_t> default_port(SchemeType type) noexcept;

// ---------------------------------------------------------------------------------------------
// Hosts

// The host parser (https://url.spec.whatwg.org/#concept-host-parser): parses `input` and
// appends the serialised host to `out`. `is_opaque` is "url is not special".
std::optional<ParseError> parse_host(std::string_view input, bool is_opaque, std::string& out,
                                     HostKind& kind);

}  // namespace quillaret::url::detail
