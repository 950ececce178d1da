// Decoding the largest payload the page-file command takes whole: 100 MiB of content, a text
// of 139,810,136 characters. Each decoder reads the same one text (no copy of it is made) into
// its own output buffer, allocated once. Side by side with libsodium's constant-time decoder
// and OpenSSL's EVP_DecodeBlock. Throughput is counted in characters of text read.
#include "platform/base64/base64.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t payload_size = 100 * 1024 * 1024;

const std::string& payload_text() {
    static const std::string text = [] {
        std::vector<std::uint8_t> bytes(payload_size);
        std::mt19937_64 rng(20240601);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t r = rng();
            for (std::size_t k = 0; k < 8; ++k) {
                bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
            }
        }
        std::string encoded = quillaret::base64::encode(bytes);
        if (encoded.size() != 139810136U) {
            std::fprintf(stderr, "unexpected text length %zu\n", encoded.size());
            std::abort();
        }
        return encoded;
    }();
    return text;
}

void set_counters(benchmark::State& state, std::size_t decoded) {
    const auto text_size = static_cast<std::int64_t>(payload_text().size());
    state.SetBytesProcessed(state.iterations() * text_size);
    state.counters["text_chars"] = static_cast<double>(text_size);
    state.counters["decoded_bytes"] = static_cast<double>(decoded);
    state.counters["GB_per_s_text"] =
        benchmark::Counter(static_cast<double>(text_size) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void run_quillaret(benchmark::State& state, quillaret::base64::detail::Kernel kernel) {
    if (!quillaret::base64::detail::kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const std::string& text = payload_text();
    std::vector<std::uint8_t> out;
    out.reserve(quillaret::base64::max_decoded_size(text.size()));
    for (auto _ : state) {
        const auto error = quillaret::base64::detail::decode_with(kernel, text, out);
        if (error) {
            state.SkipWithError(error->message.c_str());
            return;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, out.size());
}

void BM_quillaret_decode(benchmark::State& state) {
    run_quillaret(state, quillaret::base64::detail::Kernel::automatic);
}

void BM_quillaret_decode_scalar(benchmark::State& state) {
    run_quillaret(state, quillaret::base64::detail::Kernel::scalar);
}

// As the page-file command decodes: into a new vector each time, so that allocating and
// first touching 100 MiB of output is part of the figure.
void BM_quillaret_decode_fresh_output(benchmark::State& state) {
    const std::string& text = payload_text();
    std::size_t decoded = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> out;
        const auto error = quillaret::base64::decode(text, out);
        if (error) {
            state.SkipWithError(error->message.c_str());
            return;
        }
        decoded = out.size();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, decoded);
}

void BM_sodium_base642bin(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("sodium_init failed");
        return;
    }
    const std::string& text = payload_text();
    std::vector<unsigned char> out(quillaret::base64::max_decoded_size(text.size()));
    std::size_t decoded = 0;
    for (auto _ : state) {
        if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &decoded, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0) {
            state.SkipWithError("sodium_base642bin failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, decoded);
}

// OpenSSL's block decoder: the common fast, non-constant-time reference. It writes three bytes
// for every four characters, padding included, and leaves it to the caller to drop the bytes
// that stand for '=' characters; both steps are counted. Not in constant time, like ours.
std::optional<std::size_t> openssl_decode(const std::string& text, std::vector<unsigned char>& out) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) {
        ++padding;
    }
    return static_cast<std::size_t>(written) - padding;
}

void BM_openssl_EVP_DecodeBlock(benchmark::State& state) {
    const std::string& text = payload_text();
    std::vector<unsigned char> out(quillaret::base64::max_decoded_size(text.size()) + 3);
    std::size_t decoded = 0;
    for (auto _ : state) {
        const auto result = openssl_decode(text, out);
        if (!result) {
            state.SkipWithError("EVP_DecodeBlock failed");
            return;
        }
        decoded = *result;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, decoded);
}

// All decoders must agree on the bytes before their speeds mean anything.
void BM_check_same_output(benchmark::State& state) {
    const std::string& text = payload_text();
    std::vector<std::uint8_t> ours;
    std::vector<unsigned char> sodium(quillaret::base64::max_decoded_size(text.size()));
    std::vector<unsigned char> openssl(sodium.size() + 3);
    std::size_t decoded = 0;
    bool same = false;
    for (auto _ : state) {
        const auto openssl_decoded = openssl_decode(text, openssl);
        same = !quillaret::base64::decode(text, ours) &&
               sodium_base642bin(sodium.data(), sodium.size(), text.data(), text.size(), nullptr, &decoded, nullptr,
                                 sodium_base64_VARIANT_ORIGINAL) == 0 &&
               decoded == ours.size() && std::equal(ours.begin(), ours.end(), sodium.begin()) && openssl_decoded &&
               *openssl_decoded == ours.size() && std::equal(ours.begin(), ours.end(), openssl.begin());
    }
    if (!same) {
        state.SkipWithError("the decoders disagree");
    }
}

}  // namespace

BENCHMARK(BM_check_same_output)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quillaret_decode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_quillaret_decode_scalar)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_quillaret_decode_fresh_output)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_sodium_base642bin)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_openssl_EVP_DecodeBlock)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
