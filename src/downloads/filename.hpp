// File-name rules: how text from outside (a web view's suggestion, a URL, a page
// script, a Content-Disposition header) becomes one safe file name, and the one file operation
// that puts a finished download in place.
//
// Names are UTF-8; a character is a Unicode scalar value. Text that is not valid UTF-8 is read
// with each maximal invalid subsequence as U+FFFD (the Unicode Standard's "best practice"), so
// no byte of it can come out as a slash, a control character or anything else unsafe.
//
// Compiles as C++20 with GCC 12 and clang 14 (the fuzz build), so no <expected>.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/text/text.hpp"

namespace quillaret::downloads {

// The name used whenever nothing usable is left: "quillaret-export.bin".
inline constexpr std::string_view default_filename = "quillaret-export.bin";

// The Unicode White_Space property (not the C locale's isspace).
using text::is_white_space;

// Slash, backslash, colon, asterisk, question mark, double quote, less-than, greater-than,
// vertical bar, the control characters U+0000 to U+001F and U+007F to U+009F, and the format
// characters (general category Cf: the bidirectional controls U+200E, U+200F, U+202A to U+202E
// and U+2066 to U+2069, the zero-width characters, the soft hyphen, the byte order mark, tags).
// The web view replaces the same format characters in the names it suggests, except those
// beyond U+FFFF.
bool is_unsafe_filename_char(char32_t c) noexcept;

// The underscore for an unsafe character, the character itself otherwise.
char32_t replace_unsafe_filename_char(char32_t c) noexcept;

// A single file name: never empty, no unsafe character, no white space at either end and no
// leading dot (". .env" gives "env": dots and white space are taken off the front until neither
// is left). Always valid UTF-8.
std::string sanitize_filename(std::string_view name);

// The longest file name the file systems the program writes to accept, in bytes.
inline constexpr std::size_t max_filename_bytes = 255;

// `name` when it is at most `max_bytes` long; otherwise cut to fit, at a character boundary,
// keeping its extension (the last dot and up to 32 bytes after it) whole where the part before
// it keeps at least one character; no white space or dot is left at the cut. Never empty for a name
// that sanitize_filename made and a limit of at least 4.
std::string fit_filename(std::string_view name, std::size_t max_bytes = max_filename_bytes);

// The last non-empty path segment of an absolute URL, sanitized; the default name when the
// text is no absolute URL, has an opaque path or has no non-empty segment. Never empty.
std::string fallback_filename_from_url(std::string_view url);

// The file name a Content-Disposition header value names, sanitized; none when it names none.
// The extended parameter ("filename*=", exactly so or in capitals) wins over the plain one.
std::optional<std::string> parse_content_disposition_filename(std::string_view header_value);

// Renames `source` to `destination`, replacing a file there; when that fails (another file
// system, for one), copies the contents and permission bits and deletes the source (a failure to
// delete is ignored). Returns an empty error_code on success, or the copy's error unchanged, in
// which case the source is left where it was.
//
// The copy goes to a new file beside the destination, which takes the destination's name only
// once it is whole and on the disk: a copy that fails never truncates or damages a file already
// there. A destination that exists and is no regular file (a device) is written as it is.
std::error_code move_or_copy_file(const std::filesystem::path& source, const std::filesystem::path& destination);

namespace detail {

enum class CopyMethod : unsigned char {
    fastest,   // a clone where the file system can, else copy_file_range, else buffered
    buffered,  // read and write through a buffer only
};

// Copies into `destination` itself, as move_or_copy_file does for a destination that is no
// regular file: it is created or truncated and gets the source's contents and permission bits (a
// device keeps its own). A source that is not a regular file is refused with
// std::errc::invalid_argument.
std::error_code copy_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                          CopyMethod method = CopyMethod::fastest);

// `text` with every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

using text::is_valid_utf8;
using text::trim;

}  // namespace detail

}  // namespace quillaret::downloads
