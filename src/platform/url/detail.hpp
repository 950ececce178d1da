// Internals of the URL library, shared by its .cpp files. Not part of the public API.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    hash_sign = 1u << 9,          // "#"
    question_mark = 1u << 10,     // "?"
    at_sign = 1u << 11,           // "@"
    scheme_code_point = 1u << 12, // ASCII alphanumeric, "+", "-", "."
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
    add("?^`{}", path_set | userinfo_set);
    add("/:;=@[\\]^|", userinfo_set);
    const std::string_view forbidden_host_chars{"\0\t\n\r #/:<>?@[\\]^|", 17};
    add(forbidden_host_chars, forbidden_host | forbidden_domain);
    add("%", forbidden_domain);
    add("/\\", path_stop);
    add("#", hash_sign);
    add("?", question_mark);
    add("@", at_sign);
    add("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.", scheme_code_point);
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

// The first position at or after `i` whose byte has a flag in `mask`, or input.size().
inline std::size_t skip_unflagged(std::string_view input, std::size_t i,
                                  std::uint16_t mask) noexcept {
    const auto* d = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t n = input.size();
    const std::uint16_t* t = char_table.flags.data();
    while (i + 4 <= n) {
        if (((t[d[i]] | t[d[i + 1]] | t[d[i + 2]] | t[d[i + 3]]) & mask) != 0) break;
        i += 4;
    }
    while (i < n && (t[d[i]] & mask) == 0) ++i;
    return i;
}

// The bytes of a mask, for the vector scan below: the printable ASCII bytes in it one by one,
// and whether it holds all controls and non-ASCII bytes (every percent-encode set does) or none
// of them (the authority's delimiters).
template <std::uint16_t Mask>
struct MaskBytes {
    static constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (unsigned b = 0x21; b < 0x7F; ++b) n += (char_table.flags[b] & Mask) != 0 ? 1 : 0;
        return n;
    }();
    static constexpr std::array<char, count> printable = [] {
        std::array<char, count> a{};
        std::size_t n = 0;
        for (unsigned b = 0x21; b < 0x7F; ++b) {
            if ((char_table.flags[b] & Mask) != 0) a[n++] = static_cast<char>(b);
        }
        return a;
    }();
    static constexpr bool space = (char_table.flags[0x20] & Mask) != 0;
    static constexpr int others = [] {  // 1: all controls and non-ASCII, 0: none, -1: some
        unsigned in = 0;
        unsigned total = 0;
        for (unsigned b = 0; b < 0x100; ++b) {
            if (b >= 0x20 && b < 0x7F) continue;
            ++total;
            in += (char_table.flags[b] & Mask) != 0 ? 1 : 0;
        }
        return in == total ? 1 : in == 0 ? 0 : -1;
    }();
};

// skip_unflagged with the mask known at compile time: sixteen bytes at a time with SSE2.
template <std::uint16_t Mask>
inline std::size_t skip_unflagged(std::string_view input, std::size_t i) noexcept {
    using Bytes = MaskBytes<Mask>;
    static_assert(Bytes::others >= 0, "the vector scan needs all or none of the other bytes");
#if defined(__SSE2__)
    const char* d = input.data();
    const std::size_t n = input.size();
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        __m128i hit = _mm_setzero_si128();
        if constexpr (Bytes::others == 1) {
            // Signed: bytes >= 0x80 are negative, so one comparison finds them and controls.
            hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(Bytes::space ? 0x21 : 0x20)),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
        } else if constexpr (Bytes::space) {
            hit = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x20));
        }
        [&]<std::size_t... k>(std::index_sequence<k...>) {
            ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Bytes::printable[k])))),
             ...);
        }(std::make_index_sequence<Bytes::count>{});
        const int bits = _mm_movemask_epi8(hit);
        if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
        i += 16;
    }
#endif
    return skip_unflagged(input, i, Mask);
}

inline void append_percent_encoded_byte(std::string& out, char byte) {
    constexpr char upper_hex[] = "0123456789ABCDEF";
    const auto c = static_cast<unsigned char>(byte);
    const char encoded[3] = {'%', upper_hex[c >> 4], upper_hex[c & 0xF]};
    out.append(encoded, 3);
}

// Appends input[p...] to `out`, percent-encoding the bytes in `Encode`, up to the first byte in
// `Stop` (checked first); returns that byte's position, or input.size().
template <std::uint16_t Encode, std::uint16_t Stop>
inline std::size_t append_percent_encoded_until(std::string& out, std::string_view input,
                                                std::size_t p) {
    const std::size_t n = input.size();
    while (true) {
        const std::size_t j = skip_unflagged<Encode | Stop>(input, p);
        out.append(input.data() + p, j - p);
        if (j == n) return n;
        if constexpr (Stop != 0) {
            if (has_flag(input[j], Stop)) return j;
        }
        append_percent_encoded_byte(out, input[j]);
        p = j + 1;
    }
}

// Appends `input` to `out`, percent-encoding (upper-case hex) every byte in the set `flag`.
void append_percent_encoded(std::string& out, std::string_view input, std::uint16_t flag);

// Appends input[p...] to `out` like append_percent_encoded, up to the first byte with a flag in
// `stop` (checked before `encode`); returns that byte's position, or input.size().
std::size_t append_percent_encoded_until(std::string& out, std::string_view input, std::size_t p,
                                         std::uint16_t encode, std::uint16_t stop);

// The basic URL parser's input clean-up: with `trim`, leading and trailing C0 controls and
// spaces go; ASCII tab and newline go everywhere; ill-formed UTF-8 becomes U+FFFD. Returns
// `input` itself when nothing changes (the common case, no allocation), else a view of `storage`.
std::string_view clean_input(std::string_view input, std::string& storage, bool trim);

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
