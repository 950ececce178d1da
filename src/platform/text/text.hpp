// UTF-8 and Unicode white space, shared by the URL parser, the file-name rules, the shell and the
// GTK backend. Plain C++20: it also builds in the clang-only fuzz build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillaret::text {

inline constexpr char32_t replacement_character = 0xFFFD;

// One scalar value read from UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Utf8Scalar {
    char32_t value;      // U+FFFD when the bytes are ill-formed
    std::size_t length;  // bytes consumed, at least 1; for ill-formed bytes the maximal subpart:
                         // the lead byte and the continuation bytes that were still in range
    bool valid;
};

// Reads the scalar value at `text[pos]` (pos < text.size()).
Utf8Scalar decode_utf8(std::string_view text, std::size_t pos) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;
void append_utf8(std::string& out, char32_t c);
// Appends `text` with each maximal ill-formed subpart replaced by one U+FFFD, as the Encoding
// Standard's UTF-8 decoder does.
void append_valid_utf8(std::string& out, std::string_view text);

// ASCII letters in lower case; every other byte as it is (locale-independent).
std::string ascii_lower(std::string_view text);
// Equal when ASCII letters are compared without their case; every other byte as it is.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) noexcept;

// Replaces each occurrence of `from` (not empty) in `text` by `to`, left to right; what was put
// in is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// The White_Space property, not the C locale's idea of white space.
bool is_white_space(char32_t c) noexcept;
// Removes Unicode white space at both ends, and nowhere else; ill-formed bytes are not space.
std::string_view trim(std::string_view text) noexcept;

// Text from outside (a page) made safe for one log line on a terminal: nothing in it can end
// the line, move the cursor or reach the terminal as a control sequence. Escaped, visibly:
//   - a backslash as two backslashes;
//   - line feed, carriage return and tab as backslash n, r and t;
//   - other C0 controls and DEL as backslash x and two hex digits (ESC: \x1B);
//   - C1 controls, U+2028, U+2029 and the bidirectional controls (U+061C, U+200E, U+200F,
//     U+202A-U+202E, U+2066-U+2069) as backslash u and four hex digits in braces (\u{009B});
//   - each byte that is not part of UTF-8 as backslash x and two hex digits.
// Everything else (umlauts, other scripts, emoji) stays as it is.
std::string escape_for_log(std::string_view text);

}  // namespace quillaret::text
