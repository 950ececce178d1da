// libFuzzer target for the file-name rules. Whatever bytes come in, every name
// given out is valid UTF-8, not empty, holds no unsafe character, no white space at either end
// and no leading dot, and the rules leave a name they gave out unchanged.
#include "downloads/filename.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quillaret::downloads;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Decodes text that is known to be valid UTF-8.
std::u32string scalars_of(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        const std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

void check_name(const std::string& name) {
    check(!name.empty());
    check(detail::is_valid_utf8(name));
    const std::u32string chars = scalars_of(name);
    check(!chars.empty());
    for (const char32_t c : chars) {
        check(!is_unsafe_filename_char(c));
        check(replace_unsafe_filename_char(c) == c);
    }
    check(!is_white_space(chars.front()));
    check(!is_white_space(chars.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string name = sanitize_filename(input);
    check_name(name);
    check(name.front() != '.');
    // A name that came out of the rules stays as it is.
    check(sanitize_filename(name) == name);

    check_name(fallback_filename_from_url(input));

    if (const auto from_header = parse_content_disposition_filename(input)) {
        check_name(*from_header);
    }

    if (size >= 4) {
        const char32_t c = static_cast<char32_t>(data[0]) | (static_cast<char32_t>(data[1]) << 8) |
                           (static_cast<char32_t>(data[2] & 0x1F) << 16);
        const char32_t mapped = replace_unsafe_filename_char(c);
        check(mapped == (is_unsafe_filename_char(c) ? U'_' : c));
    }
    return 0;
}
