// Strict base64 of the page-file command: alphabet, canonical padding, trailing
// bits and the exact failure descriptions, for every decoding kernel the processor runs.
#include "platform/base64/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quillaret::base64::decode;
using quillaret::base64::DecodeErrorKind;
using quillaret::base64::encode;
using quillaret::base64::detail::decode_with;
using quillaret::base64::detail::Kernel;
using quillaret::base64::detail::kernel_available;

// Gives the raw bytes of a text as a byte vector, so decoded output can be compared directly
// against expected text.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// A copy of `text` in a heap block of exactly its size, so that AddressSanitizer sees any read
// past its end.
struct ExactBuffer {
    // An empty text still gets a one-byte block, while `size` stays zero so the view is empty;
    // every byte of a non-empty text is copied, with nothing after it in the block.
    explicit ExactBuffer(std::string_view text) : data(new char[text.size() == 0 ? 1 : text.size()]), size(text.size()) {
        std::copy(text.begin(), text.end(), data.get());
    }
    std::string_view view() const { return {data.get(), size}; }
    std::unique_ptr<char[]> data;
    std::size_t size;
};

// Each TEST_P below runs once per kernel listed in INSTANTIATE_TEST_SUITE_P, so every kernel is
// held to the same expected texts.
class Base64Kernel : public ::testing::TestWithParam<Kernel> {
protected:
    void SetUp() override {
        // A kernel the processor cannot run is reported as skipped rather than failed.
        if (!kernel_available(GetParam())) {
            GTEST_SKIP() << "kernel not available on this processor";
        }
    }
    // The error message, or "ok:" followed by the decoded bytes.
    std::string run(std::string_view text) {
        // Decoding from the exact-size copy, not from `text`, is what lets AddressSanitizer catch
        // a kernel that reads ahead past the last symbol.
        ExactBuffer buffer(text);
        // Pre-filled so that both outcomes are checked: a failure must leave `out` empty, and a
        // success must replace the three bytes, otherwise they would show up after "ok:".
        std::vector<std::uint8_t> out{1, 2, 3};
        const auto error = decode_with(GetParam(), buffer.view(), out);
        if (error) {
            EXPECT_TRUE(out.empty());
            return error->message;
        }
        return "ok:" + std::string(out.begin(), out.end());
    }
};

using namespace std::string_view_literals;

struct Case {
    std::string_view text;
    std::string_view expected;  // "ok:" + decoded bytes, or the exact description
};

// Padding is required and must be canonical: a final group of two symbols needs "==", one of three
// needs "=". The unused low bits of the last symbol must be zero, so "QQ==" decodes but "QR=="
// fails on its symbol at offset 1. A padding byte that is not at the very end is an ordinary
// invalid symbol at its own offset, which is why "QUJDRA==Q" reports offset 6 rather than its
// length.
const Case cases[] = {
    // Valid texts.
    {"", "ok:"},
    {"QQ==", "ok:A"},
    {"QUI=", "ok:AB"},
    {"QUJD", "ok:ABC"},
    {"QUJDRA==", "ok:ABCD"},
    {"Zm9vYmFy", "ok:foobar"},
    {"Zm9vYg==", "ok:foob"},
    {"Zm9vYmE=", "ok:fooba"},
    {"+/+/", "ok:\xfb\xff\xbf"},
    {"////", "ok:\xff\xff\xff"},
    {"AAAA", "ok:\0\0\0"sv},
    // The page-file Part's examples.
    {"QR==", "Invalid last symbol 82, offset 1."},
    {"QQ", "Invalid padding"},
    {"QQ=", "Invalid padding"},
    {"QQQ", "Invalid padding"},
    // Bits beyond the last whole byte.
    {"QUJ=", "Invalid last symbol 74, offset 2."},
    {"Zm9vYmF=", "Invalid last symbol 70, offset 6."},
    {"/w==", "ok:\xff"},
    {"/x==", "Invalid last symbol 120, offset 1."},
    // One symbol alone in the last group.
    {"Q", "Invalid input length: 1"},
    {"QUJDR", "Invalid input length: 5"},
    {"QUJDRAAAQ", "Invalid input length: 9"},
    {"QUJDRA==Q", "Invalid symbol 61, offset 6."},
    // Symbols outside the alphabet, white space, URL-safe symbols.
    {"QQ-_", "Invalid symbol 45, offset 2."},
    {"Q_==", "Invalid symbol 95, offset 1."},
    {" QQ==", "Invalid symbol 32, offset 0."},
    {"QQ==\n", "Invalid symbol 61, offset 2."},
    {"QUJD\n", "Invalid symbol 10, offset 4."},
    {"QUJD\r\n", "Invalid symbol 13, offset 4."},
    {"QU\tJD", "Invalid symbol 9, offset 2."},
    {"QUJD\x80QUJD", "Invalid symbol 128, offset 4."},
    {"QUJD\xffQUJD", "Invalid symbol 255, offset 4."},
    // Padding anywhere but at the very end, or in excess.
    {"=", "Invalid symbol 61, offset 0."},
    {"==", "Invalid symbol 61, offset 0."},
    {"====", "Invalid symbol 61, offset 0."},
    {"Q===", "Invalid symbol 61, offset 1."},
    {"QQ=Q", "Invalid symbol 61, offset 2."},
    {"QQ==QQ==", "Invalid symbol 61, offset 2."},
    {"QQ===", "Invalid symbol 61, offset 2."},
    {"QUJD=", "Invalid symbol 61, offset 4."},
    {"QUJD====", "Invalid symbol 61, offset 4."},
    {"QUJDQQ=", "Invalid padding"},
    {"QUJDQQ=Q", "Invalid symbol 61, offset 6."},
    // A bad symbol is reported before anything about the last group.
    {"Q\nQ", "Invalid symbol 10, offset 1."},
    {"QUJD\nQ", "Invalid symbol 10, offset 4."},
};

TEST_P(Base64Kernel, CaseTable) {
    // EXPECT rather than ASSERT, so one run lists every failing row, each tagged with its text.
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.text), c.expected) << "text: " << c.text;
    }
}

// Beyond the message, the error record carries a kind. For a bad symbol it also holds the byte
// value (here compared with the character itself) and its offset; for a wrong length the offset is
// the text's length, 5 here.
TEST_P(Base64Kernel, ErrorRecordCarriesKindSymbolAndOffset) {
    std::vector<std::uint8_t> out;
    auto error = decode_with(GetParam(), "QR==", out);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, DecodeErrorKind::invalid_last_symbol);
    EXPECT_EQ(error->symbol, 82);
    EXPECT_EQ(error->offset, 1U);

    error = decode_with(GetParam(), "QQ", out);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, DecodeErrorKind::invalid_padding);

    error = decode_with(GetParam(), "QUJDR", out);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, DecodeErrorKind::invalid_length);
    EXPECT_EQ(error->offset, 5U);

    error = decode_with(GetParam(), "QUJD-", out);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, DecodeErrorKind::invalid_symbol);
    EXPECT_EQ(error->symbol, '-');
    EXPECT_EQ(error->offset, 4U);
}

// Seeded mt19937 yields the same sequence on every standard library, so the random inputs, and any
// failure, are reproducible.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(rng() & 0xFF);
    }
    return bytes;
}

// MIME-style text: lines of 76 characters, broken by `line_break`.
std::string broken_into_lines(const std::string& text, std::string_view line_break) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 76) {
        if (i > 0) {
            out += line_break;
        }
        out += text.substr(i, 76);
    }
    return out;
}

TEST_P(Base64Kernel, LineBreaksFailAtTheFirstOneAtOffset76) {
    // Every size encodes to more than 76 symbols (100 bytes give 136), so each text has at least
    // one break. The first break byte, at offset 76, must be reported, the carriage return for
    // "\r\n", whatever follows it.
    for (std::size_t size : {100U, 1000U, 4096U, 100000U}) {
        const std::string text = encode(random_bytes(size, static_cast<std::uint32_t>(size)));
        EXPECT_EQ(run(broken_into_lines(text, "\r\n")), "Invalid symbol 13, offset 76.");
        EXPECT_EQ(run(broken_into_lines(text, "\n")), "Invalid symbol 10, offset 76.");
        // Also when the text ends in a line break.
        EXPECT_EQ(run(broken_into_lines(text, "\n") + "\n"), "Invalid symbol 10, offset 76.");
    }
}

TEST_P(Base64Kernel, UrlSafeHyphenFailsAtItsOffset) {
    std::string text = encode(random_bytes(3000, 7));
    // Offsets on both sides of the 32-symbol boundaries reach the first and last lanes of the
    // vector blocks; 3000 bytes encode to 4000 symbols, so offset 2999 is still inside the text,
    // not in its last group.
    for (std::size_t at : {0U, 1U, 31U, 32U, 63U, 64U, 95U, 1000U, 2999U}) {
        std::string bad = text;
        bad[at] = '-';
        EXPECT_EQ(run(bad), "Invalid symbol 45, offset " + std::to_string(at) + ".") << at;
        bad[at] = '_';
        EXPECT_EQ(run(bad), "Invalid symbol 95, offset " + std::to_string(at) + ".") << at;
    }
}

TEST_P(Base64Kernel, RoundTripsEveryLengthUpTo300) {
    const std::string data = random_bytes(300, 42);
    // Sizes 0 to 300 cover every remainder modulo 3 and every length of the scalar tail after the
    // vector loops; the length check traces e.g. 4 bytes to (4 + 2) / 3 * 4 = 8 symbols.
    for (std::size_t size = 0; size <= data.size(); ++size) {
        const std::string text = encode(std::string_view(data).substr(0, size));
        ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(run(text), "ok:" + data.substr(0, size)) << size;
    }
}

TEST_P(Base64Kernel, EveryInvalidByteAtEveryPosition) {
    // Every byte value in every lane of the vector loop's two blocks (the first 64 positions),
    // and a set of typical bytes at every position of a text that runs through the vector
    // loops, the scalar groups after them and the last group.
    const std::string text = encode(random_bytes(150, 3));  // 200 symbols, no padding
    // The 64 symbols of the standard alphabet; every other byte must be refused.
    const auto is_symbol = [](std::uint8_t b) {
        return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '+' || b == '/';
    };
    const auto check = [&](std::size_t at, std::uint8_t b) {
        // Skipped cases would not yield an "Invalid symbol" message: an alphabet symbol keeps the
        // text valid, and '=' in the last position yields either a valid text or an
        // invalid-last-symbol error, depending on the symbol before it.
        if (is_symbol(b) || (b == '=' && at == text.size() - 1)) {
            return;
        }
        std::string bad = text;
        bad[at] = static_cast<char>(b);
        // ASSERT inside the lambda returns only from the lambda, so the loops go on to the next
        // byte after a failure.
        ASSERT_EQ(run(bad), "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(at) + ".")
            << "byte " << int{b} << " at " << at;
    };
    // 64 positions times 256 byte values cover every lane of the first two 32-symbol blocks.
    for (std::size_t at = 0; at < 64; ++at) {
        for (int b = 0; b < 256; ++b) {
            check(at, static_cast<std::uint8_t>(b));
        }
    }
    // 200 positions times 23 bytes: white space, punctuation, NUL, DEL and high bytes at every
    // offset, tail and last group included.
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (const std::uint8_t b : {0x00, 0x09, 0x0A, 0x0D, 0x20, 0x2A, 0x2C, 0x2D, 0x2E, 0x3A, 0x3D, 0x3F, 0x40,
                                     0x5B, 0x5C, 0x5F, 0x60, 0x7B, 0x7F, 0x80, 0xAB, 0xC3, 0xFF}) {
            check(at, b);
        }
    }
}

TEST_P(Base64Kernel, EverySymbolDecodesToItsValue) {
    // A symbol's index in this string is its 6-bit value, which the hand computation below relies
    // on.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each symbol in each position of a long text, checked against the scalar reference.
    std::string text;
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < alphabet.size(); ++i) {
            // Because 7 is odd, i * 7 modulo 64 visits all 64 indices, so each round is a
            // permutation: every symbol occurs four times in 256 symbols, 192 bytes, no padding.
            // For round 1, i = 1 picks index 20.
            text += alphabet[(i * 7 + static_cast<std::size_t>(round) * 13) % 64];
        }
    }
    std::vector<std::uint8_t> reference;
    // The scalar kernel is checked against the hand result too, so the reference itself cannot
    // drift.
    ASSERT_FALSE(decode_with(Kernel::scalar, text, reference));
    // Recompute by hand.
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Four 6-bit values fill 24 bits, which are emitted high byte first as three bytes.
            n = (n << 6) | static_cast<std::uint32_t>(alphabet.find(text[i + k]));
        }
        expected.push_back(static_cast<std::uint8_t>(n >> 16));
        expected.push_back(static_cast<std::uint8_t>(n >> 8));
        expected.push_back(static_cast<std::uint8_t>(n));
    }
    EXPECT_EQ(reference, expected);
    std::vector<std::uint8_t> out;
    ASSERT_FALSE(decode_with(GetParam(), text, out));
    EXPECT_EQ(out, expected);
}

TEST_P(Base64Kernel, LargePayloadRoundTrips) {
    // 3 MiB plus one byte leaves a remainder of 1, so the text ends in "==" after a long run of
    // full vector blocks.
    const std::string data = random_bytes(3 * 1024 * 1024 + 1, 9);
    const std::string text = encode(data);
    std::vector<std::uint8_t> out;
    ASSERT_FALSE(decode_with(GetParam(), text, out));
    EXPECT_TRUE(out == bytes_of(data));
}

// The name generator gives each instantiation a readable suffix; the final return only covers a
// value outside the three listed.
INSTANTIATE_TEST_SUITE_P(Kernels, Base64Kernel, ::testing::Values(Kernel::automatic, Kernel::scalar, Kernel::avx2),
                         [](const ::testing::TestParamInfo<Kernel>& param_info) {
                             switch (param_info.param) {
                             case Kernel::automatic:
                                 return std::string("automatic");
                             case Kernel::scalar:
                                 return std::string("scalar");
                             case Kernel::avx2:
                                 return std::string("avx2");
                             }
                             return std::string("unknown");
                         });

// Both output types replace what they held before: on success with the decoded bytes, on failure
// with nothing.
TEST(Base64, DecodeIntoStringAndVectorAgree) {
    std::string as_string = "left over";
    std::vector<std::uint8_t> as_vector{9, 9};
    EXPECT_FALSE(decode("QUJDRA==", as_string));
    EXPECT_FALSE(decode("QUJDRA==", as_vector));
    EXPECT_EQ(as_string, "ABCD");
    EXPECT_EQ(as_vector, bytes_of("ABCD"));

    const auto error = decode("QR==", as_string);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Invalid last symbol 82, offset 1.");
    EXPECT_TRUE(as_string.empty());
}

TEST(Base64, EmptyTextDecodesToNoBytes) {
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_FALSE(decode("", out));
    EXPECT_TRUE(out.empty());
}

TEST(Base64, EncodeMatchesRfc4648Vectors) {
    EXPECT_EQ(encode(std::string_view("")), "");
    EXPECT_EQ(encode(std::string_view("f")), "Zg==");
    EXPECT_EQ(encode(std::string_view("fo")), "Zm8=");
    EXPECT_EQ(encode(std::string_view("foo")), "Zm9v");
    EXPECT_EQ(encode(std::string_view("foob")), "Zm9vYg==");
    EXPECT_EQ(encode(std::string_view("fooba")), "Zm9vYmE=");
    EXPECT_EQ(encode(std::string_view("foobar")), "Zm9vYmFy");
}

// Only the offset argument appears in the length message, and the padding message uses neither
// number.
TEST(Base64, DescribeGivesTheExactTexts) {
    using quillaret::base64::describe;
    EXPECT_EQ(describe(DecodeErrorKind::invalid_symbol, 13, 76), "Invalid symbol 13, offset 76.");
    EXPECT_EQ(describe(DecodeErrorKind::invalid_last_symbol, 82, 1), "Invalid last symbol 82, offset 1.");
    EXPECT_EQ(describe(DecodeErrorKind::invalid_padding, 0, 0), "Invalid padding");
    EXPECT_EQ(describe(DecodeErrorKind::invalid_length, 0, 5), "Invalid input length: 5");
}

// Three output bytes for "QUJD" do not fit in two; the call throws instead of writing past the
// buffer.
TEST(Base64, DecodeIntoRefusesTooSmallABuffer) {
    std::uint8_t out[2];
    std::size_t written = 0;
    EXPECT_THROW((void)quillaret::base64::detail::decode_into(Kernel::automatic, "QUJD", out, sizeof out, &written),
                 std::invalid_argument);
}

// The page-file Part's limits: 100 MiB of content is 139,810,136 characters with padding, and
// the longest text let through (139,810,148 characters, no padding) decodes to 104,857,611 bytes.
// The texts repeat the 64 symbols, whose 48 bytes then repeat in the output.
std::string repeated_alphabet(std::size_t size) {
    // Each memcpy doubles the filled part, so a text of 140 million symbols takes about 22 copies.
    // For size 200: 64 filled, then 128, then 72 more makes 200.
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(size, '\0');
    // Copy what is there onto what follows, doubling the filled part each time.
    std::size_t filled = std::min(size, alphabet.size());
    std::memcpy(text.data(), alphabet.data(), filled);
    while (filled < size) {
        const std::size_t n = std::min(filled, size - filled);
        std::memcpy(text.data() + filled, text.data(), n);
        filled += n;
    }
    return text;
}

bool repeats_alphabet_bytes(const std::vector<std::uint8_t>& out, std::size_t count) {
    std::vector<std::uint8_t> period;
    // 64 symbols decode to exactly 48 bytes, one period of the output; chunks are compared against
    // it and the last chunk may be partial.
    if (decode(repeated_alphabet(64), period) || period.size() != 48) {
        return false;
    }
    for (std::size_t i = 0; i < count; i += 48) {
        const std::size_t n = std::min<std::size_t>(48, count - i);
        if (std::memcmp(out.data() + i, period.data(), n) != 0) {
            return false;
        }
    }
    return true;
}

TEST(Base64, HundredMebibytePayloadDecodes) {
    std::string text = repeated_alphabet(139810136);
    // 139,810,136 symbols are 34,952,534 groups, which would give 104,857,602 bytes; ending with
    // "QQ==" gives one byte instead of three, 104,857,600, the last being 0x41.
    text.replace(text.size() - 4, 4, "QQ==");
    std::vector<std::uint8_t> out;
    ASSERT_FALSE(decode(text, out));
    ASSERT_EQ(out.size(), 104857600U);
    // The last byte comes from the replaced group, so only the bytes before it follow the period.
    EXPECT_TRUE(repeats_alphabet_bytes(out, out.size() - 1));
    EXPECT_EQ(out.back(), 0x41);

    // 34,952,537 full groups decode to 3 × 34,952,537 = 104,857,611 bytes, all following the
    // period; `out` is reused, so decode must replace its earlier contents.
    text = repeated_alphabet(139810148);
    ASSERT_FALSE(decode(text, out));
    ASSERT_EQ(out.size(), 104857611U);
    EXPECT_TRUE(repeats_alphabet_bytes(out, out.size()));
}

}  // namespace
