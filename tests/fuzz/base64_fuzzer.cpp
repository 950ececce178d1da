// libFuzzer target for the strict base64 decoder.
//
// The input is decoded as it stands (libFuzzer hands over a buffer of exactly its size, so
// AddressSanitizer sees any read past the end) by the automatic kernel and by the scalar one,
// which must give the same verdict, the same bytes or the same error; a success must re-encode
// to the input. Then the input is taken as content: its encoding must decode back to it, and a
// copy with one byte changed must get the same verdict from both kernels, which drives the
// vector loop through long, mostly valid texts.
#include "platform/base64/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quillaret::base64::DecodeError;
using quillaret::base64::DecodeErrorKind;
using quillaret::base64::encode;
using quillaret::base64::detail::decode_with;
using quillaret::base64::detail::Kernel;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_error(const DecodeError& error, std::string_view text) {
    check(!error.message.empty());
    check(error.message == quillaret::base64::describe(error.kind, error.symbol, error.offset));
    switch (error.kind) {
    case DecodeErrorKind::invalid_symbol:
    case DecodeErrorKind::invalid_last_symbol:
        check(error.offset < text.size());
        check(static_cast<std::uint8_t>(text[error.offset]) == error.symbol);
        break;
    case DecodeErrorKind::invalid_length:
        check(error.offset <= text.size());
        break;
    case DecodeErrorKind::invalid_padding:
        check(text.size() % 4 != 0);
        break;
    }
}

// Decodes `text` with both kernels and checks that they agree; returns whether it decoded.
bool decode_both(std::string_view text, std::vector<std::uint8_t>& out) {
    // A heap block of exactly the text's size.
    const std::unique_ptr<char[]> exact(new char[text.size() + (text.empty() ? 1 : 0)]);
    if (!text.empty()) {
        std::memcpy(exact.get(), text.data(), text.size());
    }
    const std::string_view view(exact.get(), text.size());

    std::vector<std::uint8_t> scalar;
    const auto error = decode_with(Kernel::automatic, view, out);
    const auto scalar_error = decode_with(Kernel::scalar, view, scalar);
    check(error.has_value() == scalar_error.has_value());
    if (error) {
        check(error->message == scalar_error->message);
        check(out.empty() && scalar.empty());
        check_error(*error, view);
        return false;
    }
    check(out == scalar);
    check(out.size() <= quillaret::base64::max_decoded_size(text.size()));
    check(encode(out) == text);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> out;

    // 1. The input as text.
    decode_both(input, out);

    // 2. The input as content.
    const std::string text = encode(std::span<const std::uint8_t>(data, size));
    check(decode_both(text, out));
    check(out.size() == size && (size == 0 || std::memcmp(out.data(), data, size) == 0));

    // 3. Its encoding with one byte changed.
    if (size >= 3 && !text.empty()) {
        std::string changed = text;
        const std::size_t at = (std::size_t{data[0]} | (std::size_t{data[1]} << 8)) % changed.size();
        changed[at] = static_cast<char>(data[2]);
        decode_both(changed, out);
    }
    return 0;
}
