// Strict base64 for the page-file command: the standard alphabet of RFC 4648,
// canonical padding, zero bits after the last whole byte. The error descriptions are the exact
// texts that follow "Invalid base64 payload: " in the command's rejection.
//
// Compiles as C++20 with GCC 12 and clang 14 (the fuzzers build with clang 14, whose standard
// library has no <expected>), so a failure travels as std::optional<DecodeError>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillaret::base64 {

enum class DecodeErrorKind : std::uint8_t {
    // A byte outside the alphabet, or "=" anywhere but in the padding at the very end:
    // "Invalid symbol {byte}, offset {offset}."
    invalid_symbol,
    // The last symbol carries set bits beyond the last whole byte:
    // "Invalid last symbol {byte}, offset {offset}."
    invalid_last_symbol,
    // Padding missing or too short at the end ("QQ", "QQ=", "QQQ"): "Invalid padding"
    invalid_padding,
    // One symbol alone in the last group: "Invalid input length: {offset}", where the figure is
    // the length of the text up to and including that symbol.
    invalid_length,
};

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::invalid_symbol;
    std::uint8_t symbol = 0;  // the offending byte (invalid_symbol, invalid_last_symbol)
    std::size_t offset = 0;   // its zero-based position; the length figure for invalid_length
    std::string message;      // the exact description, e.g. "Invalid symbol 10, offset 76."
};

// The exact description of a failure (what DecodeError::message holds).
std::string describe(DecodeErrorKind kind, std::uint8_t symbol, std::size_t offset);

// Decodes `text` into `out`, replacing its contents. An empty text decodes to no bytes. On
// failure `out` is left empty and the error names the first rule broken in reading order: a bad
// symbol before anything about the last group. The text is never copied; `out` keeps its
// capacity, so a caller decoding repeatedly allocates once.
[[nodiscard]] std::optional<DecodeError> decode(std::string_view text, std::vector<std::uint8_t>& out);
[[nodiscard]] std::optional<DecodeError> decode(std::string_view text, std::string& out);

// The number of bytes a valid text of `text_size` characters can decode to, at most.
constexpr std::size_t max_decoded_size(std::size_t text_size) noexcept { return text_size / 4 * 3; }

// Standard alphabet with padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

namespace detail {

// The decoding loops; `automatic` picks the fastest the processor runs. Tests, the fuzzer and
// the benchmark name one to compare them.
enum class Kernel : std::uint8_t { automatic, scalar, avx2 };

bool kernel_available(Kernel kernel) noexcept;

// As decode(), with the given kernel; an unavailable kernel falls back to the scalar one.
[[nodiscard]] std::optional<DecodeError> decode_with(Kernel kernel, std::string_view text,
                                                     std::vector<std::uint8_t>& out);

// The core: decodes `text` into `out`, which has room for `capacity` bytes, at least
// max_decoded_size(text.size()) (std::invalid_argument otherwise). Never writes past
// max_decoded_size(text.size()) bytes and never reads outside `text`. On success `*written` is
// the decoded size; on failure the first bytes of `out` may have been written.
[[nodiscard]] std::optional<DecodeError> decode_into(Kernel kernel, std::string_view text,
                                                     std::uint8_t* out, std::size_t capacity,
                                                     std::size_t* written);

}  // namespace detail

}  // namespace quillaret::base64
