// Small text helpers shared by the shell and the download code: UTF-8 validity and trimming of
// Unicode white space (the White_Space property, not the C locale's idea of it).
#pragma once

#include <string_view>

namespace quillaret::text {

// Decodes the UTF-8 scalar value at `text[pos]`; returns its length in bytes, 0 when the bytes
// there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;
bool is_white_space(char32_t c) noexcept;
// Removes Unicode white space at both ends, and nowhere else. Invalid UTF-8 is kept as it is.
std::string_view trim(std::string_view text) noexcept;

}  // namespace quillaret::text
