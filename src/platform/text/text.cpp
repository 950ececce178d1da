/*
 * Decodes UTF-8 strictly and builds on that decoder to check, repair, trim and escape text, with a
 * few ASCII-only case and replace helpers alongside. decode_utf8 is the core: is_valid_utf8,
 * append_valid_utf8, trim and escape_for_log each step through the text by the length it returns.
 * That length is at least one, so every loop moves forward even on ill-formed bytes. No state is
 * shared between calls.
 */
#include "platform/text/text.hpp"

#include <cstdint>

namespace quillaret::text {

// The lead byte sets how many continuation bytes follow and the allowed range of the first one.
// For example, E2 80 A8 gives 0x2, then 0x80, then (0x80 << 6) | 0x28 = U+2028, with a length of
// 3.
Utf8Scalar decode_utf8(std::string_view text, std::size_t pos) noexcept {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t trailing = 0;
    char32_t value = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, so they fall to the last branch with
    // F5–FF and stray continuation bytes, each consuming one byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        trailing = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        trailing = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        trailing = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {replacement_character, 1, false};
    }
    for (std::size_t k = 1; k <= trailing; ++k) {
        // k counts the lead byte and the continuation bytes already accepted, so the offending
        // byte is left to start the next decode. For example, F0 90 41 yields length 2, and 'A' is
        // read next.
        if (pos + k >= text.size()) return {replacement_character, k, false};
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if (b < lo || b > hi) return {replacement_character, k, false};
        // Only the first continuation byte has narrowed bounds; the ones after it take the full
        // 80–BF range.
        lo = 0x80;
        hi = 0xBF;
        value = (value << 6) | (b & 0x3F);
    }
    return {value, trailing + 1, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        // ASCII bytes are always valid on their own, so the decoder call is skipped for them.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Scalar scalar = decode_utf8(text, pos);
        if (!scalar.valid) return false;
        pos += scalar.length;
    }
    return true;
}

// The byte count follows the value's range: U+FFFD is below 0x10000 and becomes EF BF BD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// E0 80 gives two U+FFFD: 80 is below E0's lower bound A0, so E0 is a one-byte subpart, and the
// lone 80 that follows is another.
void append_valid_utf8(std::string& out, std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Scalar scalar = decode_utf8(text, pos);
        if (scalar.valid) {
            out.append(text.substr(pos, scalar.length));
        } else {
            append_utf8(out, replacement_character);
        }
        pos += scalar.length;
    }
}

// Bytes at or above 0x80 are never changed, so multi-byte UTF-8 passes through intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    // The search resumes after the inserted text, so a `to` that contains `from` cannot loop. For
    // example, "aa" with "a" replaced by "ba" becomes "baba".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// begin marks the first scalar that is not white space and end the point just past the last one.
// Ill-formed bytes count as content and are kept.
std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Scalar scalar = decode_utf8(text, pos);
        if (!scalar.valid || !is_white_space(scalar.value)) {
            if (begin == std::string_view::npos) begin = pos;
            end = pos + scalar.length;
        }
        pos += scalar.length;
    }
    // On empty or all-space text, this returns an empty view that still points at the start of
    // `text`.
    if (begin == std::string_view::npos) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

namespace {

bool escaped_in_log(char32_t c) noexcept {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E ||
           c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Writes exactly `digits` hex digits, most significant first.
void append_hex(std::string& out, std::uint32_t value, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 15]);
}

}  // namespace

std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        // ASCII is escaped byte by byte; only bytes from 0x80 up reach the decoder.
        if (byte < 0x80) {
            switch (byte) {
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (byte < 0x20 || byte == 0x7F) {
                        out += "\\x";
                        append_hex(out, byte, 2);
                    } else {
                        out.push_back(static_cast<char>(byte));
                    }
            }
            ++pos;
            continue;
        }
        Utf8Scalar scalar = decode_utf8(text, pos);
        if (!scalar.valid) {
            // Each byte of the ill-formed subpart is shown separately, so a lone FF becomes \xFF.
            for (std::size_t i = 0; i < scalar.length; ++i) {
                out += "\\x";
                append_hex(out, static_cast<unsigned char>(text[pos + i]), 2);
            }
        } else if (escaped_in_log(scalar.value)) {
            out += "\\u{";
            append_hex(out, static_cast<std::uint32_t>(scalar.value), 4);
            out.push_back('}');
        } else {
            out.append(text.substr(pos, scalar.length));
        }
        pos += scalar.length;
    }
    return out;
}

}  // namespace quillaret::text
