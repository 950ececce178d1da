/*
 * Finds the embedded page stored under a key and returns its Brotli-compressed bytes decoded into
 * a string, or nothing when no page has that key, the decoder cannot be created, or decoding does
 * not end in success.
 */
#include <brotli/decode.h>

#include "platform/platform.hpp"

namespace quillaret::platform {

std::optional<std::string> load_page(PageTable pages, std::string_view key) {
    // Only the first page whose key matches is decoded; a later page with the same key is never
    // reached.
    for (const EmbeddedPage& page : pages) {
        if (page.key != key) continue;
        BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (state == nullptr) return std::nullopt;
        std::string out;
        const std::uint8_t* next_in = page.brotli.data();
        std::size_t available_in = page.brotli.size();
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        // Each pass decodes at most 16384 bytes into the buffer. The loop also stops on an error
        // or when input runs out before the stream ends, and both of those return nothing.
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            std::uint8_t buffer[16384];
            std::uint8_t* next_out = buffer;
            std::size_t available_out = sizeof buffer;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                                   &next_out, nullptr);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        }
        BrotliDecoderDestroyInstance(state);
        if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace quillaret::platform
