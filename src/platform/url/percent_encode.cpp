// Percent-encoding and -decoding, UTF-8 clean-up and application/x-www-form-urlencoded parsing.
#include <cstring>

#include "platform/text/text.hpp"
#include "platform/url/detail.hpp"
#include "platform/url/url.hpp"

namespace quillaret::url {
namespace detail {


void append_percent_encoded(std::string& out, std::string_view input, std::uint16_t flag) {
    append_percent_encoded_until(out, input, 0, flag, 0);
}

std::size_t append_percent_encoded_until(std::string& out, std::string_view input, std::size_t p,
                                         std::uint16_t encode, std::uint16_t stop) {
    const std::size_t n = input.size();
    while (true) {
        const std::size_t j = skip_unflagged(input, p, encode | stop);
        out.append(input.data() + p, j - p);
        if (j == n) return n;
        if (has_flag(input[j], stop)) return j;
        append_percent_encoded_byte(out, input[j]);
        p = j + 1;
    }
}

std::string_view clean_input(std::string_view input, std::string& storage, bool trim) {
    // https://url.spec.whatwg.org/#concept-basic-url-parser steps 1 to 3.
    if (trim) {
        while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
            input.remove_prefix(1);
        }
        while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
            input.remove_suffix(1);
        }
    }
    bool has_tab_or_newline = false;
    bool has_non_ascii = false;
    // Eight bytes at a time: a word whose bytes are all in 0x20..0x7F passes the test below
    // (subtracting 0x20 from each byte borrows only from a byte below 0x20; the high bit of a
    // byte is set only at or above 0x80); any other word is looked at byte by byte.
    const std::size_t n = input.size();
    std::size_t i = 0;
    constexpr std::uint64_t blanks = 0x2020202020202020ull;
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    while (i < n) {
#if defined(__SSE2__)
        if (n >= 16) {
            // Signed comparison: controls and bytes >= 0x80 are both below 0x20. The last block
            // is the input's last sixteen bytes, overlapping the one before.
            const std::size_t at = i + 16 <= n ? i : n - 16;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input.data() + at));
            if (_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))) == 0) {
                i = at + 16;
                continue;
            }
        }
#endif
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, input.data() + i, 8);
            if ((((word - blanks) | word) & high_bits) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t end = i + 8 < n ? i + 8 : n;
        for (; i < end; ++i) {
            const auto c = static_cast<unsigned char>(input[i]);
            if (c < 0x20) {
                if (c == '\t' || c == '\n' || c == '\r') has_tab_or_newline = true;
            } else if (c >= 0x80) {
                has_non_ascii = true;
            }
        }
    }
    const bool bad_utf8 = has_non_ascii && !text::is_valid_utf8(input);
    if (!has_tab_or_newline && !bad_utf8) return input;
    // The standard's input is a string of code points: ill-formed UTF-8 is replaced first, so
    // that removing a newline cannot join two bytes into a code point.
    std::string decoded;
    if (bad_utf8) {
        decoded.reserve(input.size() + 8);
        text::append_valid_utf8(decoded, input);
        if (!has_tab_or_newline) {
            storage = std::move(decoded);
            return storage;
        }
        input = decoded;
    }
    storage.clear();
    storage.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
    }
    return storage;
}

}  // namespace detail

std::string percent_decode(std::string_view input) {
    // https://url.spec.whatwg.org/#percent-decode
    std::string out;
    out.reserve(input.size());
    const std::size_t n = input.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = input[i];
        if (c == '%' && i + 2 < n && detail::is_ascii_hex_digit(input[i + 1]) &&
            detail::is_ascii_hex_digit(input[i + 2])) {
            out.push_back(static_cast<char>(detail::hex_value(input[i + 1]) * 16 +
                                            detail::hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {
// "+" as a blank, then percent-decoding, then UTF-8 decode without BOM (ill-formed bytes
// become U+FFFD).
std::string decode_form_component(std::string_view input) {
    std::string bytes;
    bytes.reserve(input.size());
    const std::size_t n = input.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = input[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < n && detail::is_ascii_hex_digit(input[i + 1]) &&
                   detail::is_ascii_hex_digit(input[i + 2])) {
            bytes.push_back(static_cast<char>(detail::hex_value(input[i + 1]) * 16 +
                                              detail::hex_value(input[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    if (text::is_valid_utf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 8);
    text::append_valid_utf8(out, bytes);
    return out;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    // https://url.spec.whatwg.org/#concept-urlencoded-parser
    std::vector<std::pair<std::string, std::string>> output;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view bytes = query.substr(start, end - start);
        start = end + 1;
        if (bytes.empty()) continue;
        const std::size_t eq = bytes.find('=');
        const std::string_view name = bytes.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : bytes.substr(eq + 1);
        output.emplace_back(decode_form_component(name), decode_form_component(value));
    }
    return output;
}

}  // namespace quillaret::url
