/*
 * Decodes UTF-8 strictly, one scalar value at a time; validation and Unicode white-space trimming
 * are both built on that decoder, and each treats a return of 0 as "stop here".
 */
#include "platform/text.hpp"

namespace quillaret::text {

// Returns the byte count (1 to 4) and sets `out`, or returns 0 and leaves `out` alone for a bad
// lead byte, a truncated or broken sequence, an overlong form, a surrogate or anything above
// U+10FFFF. `pos` must be below `text.size()`. Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29
// = 0xE9, so 2.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    // Rejects overlong forms: C0 80 decodes to 0, which is below the 2-byte minimum 0x80.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return length;
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const std::size_t length = decode_utf8(text, pos, c);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t length = decode_utf8(text, begin, c);
        if (length == 0 || !is_white_space(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar value.
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes, the most a 4-byte sequence can have,
        // to reach its lead byte.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        char32_t c = 0;
        const std::size_t length = decode_utf8(text, start, c);
        // A length that does not end exactly at `end` means stray or broken bytes; trimming stops,
        // so invalid bytes are kept.
        if (length != end - start || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace quillaret::text
