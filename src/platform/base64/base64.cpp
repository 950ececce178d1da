#include "platform/base64/base64.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#define QUILLARET_BASE64_X86 1
#include <immintrin.h>
#endif

namespace quillaret::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t pad_byte = '=';
constexpr std::uint8_t invalid_value = 0xFF;
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Symbol -> its 6-bit value, invalid_value for everything else ("=" included).
constexpr std::array<std::uint8_t, 256> symbol_values = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid_value);
    for (std::size_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

// The scalar loop reads one group of four symbols a, b, c, d through four tables whose entries
// are already shifted into place, so that OR-ing them gives the three output bytes as a
// little-endian word: byte 0 = a<<2 | b>>4, byte 1 = (b&15)<<4 | c>>2, byte 2 = (c&3)<<6 | d.
// An invalid symbol sets bit 24 in its table, which no valid entry touches.
constexpr std::uint32_t bad_bit = 0x01000000;

template <int position>
constexpr std::array<std::uint32_t, 256> make_group_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::size_t c = 0; c < 256; ++c) {
        const std::uint32_t v = symbol_values[c];
        if (v == invalid_value) {
            table[c] = bad_bit;
        } else if constexpr (position == 0) {
            table[c] = v << 2;
        } else if constexpr (position == 1) {
            table[c] = (v >> 4) | ((v & 0x0F) << 12);
        } else if constexpr (position == 2) {
            table[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        } else {
            table[c] = v << 16;
        }
    }
    return table;
}

constexpr auto group_table0 = make_group_table<0>();
constexpr auto group_table1 = make_group_table<1>();
constexpr auto group_table2 = make_group_table<2>();
constexpr auto group_table3 = make_group_table<3>();

inline std::uint32_t decode_group(const std::uint8_t* in) noexcept {
    return group_table0[in[0]] | group_table1[in[1]] | group_table2[in[2]] | group_table3[in[3]];
}

inline void store_group(std::uint8_t* out, std::uint32_t word) noexcept {
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    out[2] = static_cast<std::uint8_t>(word >> 16);
}

std::size_t first_invalid_of_group(const std::uint8_t* in) noexcept {
    for (std::size_t i = 0; i < 4; ++i) {
        if (symbol_values[in[i]] == invalid_value) {
            return i;
        }
    }
    return 0;  // not reached: the caller saw an invalid symbol in the group
}

// Decodes `groups` whole groups of four symbols (no padding allowed) from `in` to `out`,
// writing exactly 3 * groups bytes. Returns the offset of the first byte that is not an
// alphabet symbol, or npos.
std::size_t decode_groups_scalar(const std::uint8_t* in, std::size_t groups, std::uint8_t* out) noexcept {
    if (groups == 0) {
        return npos;
    }
    std::size_t g = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four-byte stores, each overwriting the spare byte of the one before; the last group
        // is stored precisely below so that nothing is written past 3 * groups bytes.
        for (; g + 2 <= groups; g += 2) {
            const std::uint32_t w0 = decode_group(in + 4 * g);
            const std::uint32_t w1 = decode_group(in + 4 * g + 4);
            if (((w0 | w1) & 0xFF000000U) != 0) [[unlikely]] {
                break;
            }
            std::memcpy(out + 3 * g, &w0, 4);
            std::memcpy(out + 3 * g + 3, &w1, 3);
        }
    }
    for (; g < groups; ++g) {
        const std::uint32_t w = decode_group(in + 4 * g);
        if ((w & 0xFF000000U) != 0) [[unlikely]] {
            return 4 * g + first_invalid_of_group(in + 4 * g);
        }
        store_group(out + 3 * g, w);
    }
    return npos;
}

#if QUILLARET_BASE64_X86

// 32 symbols to 24 bytes per step with AVX2, after Wojciech Muła's and Daniel Lemire's
// "Faster Base64 Encoding and Decoding using AVX2 Instructions" (2018): validation through two
// nibble lookups, translation through a third, packing with multiply-adds and shuffles.
__attribute__((target("avx2"))) inline bool translate_avx2(__m256i& v) noexcept {
    // For each low nibble, the set of high-nibble classes in which that byte is not a symbol.
    const __m256i lut_lo = _mm256_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    // The class of each high nibble; 0x10 (set in every lut_lo entry) for 0-1 and 8-F.
    const __m256i lut_hi = _mm256_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a symbol, by high nibble; index 1 is "/" (high nibble 2 minus one).
    const __m256i lut_roll = _mm256_setr_epi8(
        0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble_mask = _mm256_set1_epi8(0x0F);
    const __m256i slash = _mm256_set1_epi8(0x2F);

    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble_mask);
    const __m256i lo_nibbles = _mm256_and_si256(v, nibble_mask);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) {
        return false;
    }
    const __m256i eq_slash = _mm256_cmpeq_epi8(v, slash);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_slash, hi_nibbles));
    v = _mm256_add_epi8(v, roll);
    return true;
}

// Packs 32 six-bit values into 24 bytes, left in the low 24 bytes of the result.
__attribute__((target("avx2"))) inline __m256i pack_avx2(__m256i v) noexcept {
    const __m256i ab_cd = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    const __m256i abcd = _mm256_madd_epi16(ab_cd, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_shuffle_epi8(
        abcd, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                               2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
}

// Decodes whole 32-symbol blocks of in[0, size) while each block's 32-byte store stays within
// the 3/4 * size bytes of output. Returns how many symbols it decoded (a multiple of 32); it
// stops before the first block holding a byte that is not a symbol, which the scalar loop then
// finds exactly.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const std::uint8_t* in, std::size_t size,
                                                              std::uint8_t* out) noexcept {
    std::size_t i = 0;
    // Two blocks per step: reads 64 symbols, writes 48 + 8 spare bytes; 96 symbols of room
    // leave 72 bytes of output.
    while (i + 96 <= size) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
        if (!translate_avx2(a) || !translate_avx2(b)) {
            return i;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 4 * 3), pack_avx2(a));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 4 * 3 + 24), pack_avx2(b));
        i += 64;
    }
    // One block: reads 32, writes 24 + 8 spare; 64 symbols of room leave 48 bytes of output.
    while (i + 64 <= size) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        if (!translate_avx2(a)) {
            return i;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 4 * 3), pack_avx2(a));
        i += 32;
    }
    return i;
}

bool cpu_has_avx2() noexcept {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

#endif  // QUILLARET_BASE64_X86

DecodeError make_error(DecodeErrorKind kind, std::uint8_t symbol, std::size_t offset) {
    return DecodeError{kind, symbol, offset, describe(kind, symbol, offset)};
}

detail::Kernel resolve(detail::Kernel kernel) noexcept {
    if (kernel == detail::Kernel::automatic) {
        return detail::kernel_available(detail::Kernel::avx2) ? detail::Kernel::avx2 : detail::Kernel::scalar;
    }
    return detail::kernel_available(kernel) ? kernel : detail::Kernel::scalar;
}

// A large output buffer not yet touched gets transparent huge pages where the system gives them
// on request: faulting 100 MiB in page by page costs far more than decoding it (a new 100 MiB
// buffer took about 0.4 s to fill in 4 KiB pages on the development machine, 20 ms in 2 MiB
// pages). Only a hint; nothing changes where it is refused.
void advise_huge_pages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} * 1024 * 1024;
    if (size < 4 * huge_page) {
        return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (start + size) & ~(huge_page - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)size;
#endif
}

template <class Bytes>
std::optional<DecodeError> decode_to_container(detail::Kernel kernel, std::string_view text, Bytes& out) {
    const std::size_t capacity = max_decoded_size(text.size());
    std::size_t written = 0;
    std::optional<DecodeError> error;
    if (out.capacity() < capacity) {
        // A new buffer: nothing of the old contents needs copying into it.
        out.clear();
        out.reserve(capacity);
        advise_huge_pages(out.data(), capacity);
    }
#if defined(__cpp_lib_string_resize_and_overwrite)
    if constexpr (std::is_same_v<Bytes, std::string>) {
        // No zero-filling of a buffer that is about to be overwritten.
        out.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
            error = detail::decode_into(kernel, text, reinterpret_cast<std::uint8_t*>(data), size, &written);
            return error ? std::size_t{0} : written;
        });
        return error;
    }
#endif
    out.resize(capacity);
    error = detail::decode_into(kernel, text, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), &written);
    out.resize(error ? 0 : written);
    return error;
}

}  // namespace

std::string describe(DecodeErrorKind kind, std::uint8_t symbol, std::size_t offset) {
    switch (kind) {
    case DecodeErrorKind::invalid_symbol:
        return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case DecodeErrorKind::invalid_last_symbol:
        return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case DecodeErrorKind::invalid_padding:
        return "Invalid padding";
    case DecodeErrorKind::invalid_length:
        return "Invalid input length: " + std::to_string(offset);
    }
    return "Invalid padding";  // not reached
}

namespace detail {

bool kernel_available(Kernel kernel) noexcept {
    switch (kernel) {
    case Kernel::automatic:
    case Kernel::scalar:
        return true;
    case Kernel::avx2:
#if QUILLARET_BASE64_X86
        return cpu_has_avx2();
#else
        return false;
#endif
    }
    return false;
}

std::optional<DecodeError> decode_into(Kernel kernel, std::string_view text, std::uint8_t* out,
                                       std::size_t capacity, std::size_t* written) {
    const std::size_t size = text.size();
    if (capacity < max_decoded_size(size)) {
        throw std::invalid_argument("base64::decode_into: output buffer too small");
    }
    *written = 0;
    if (size == 0) {
        return std::nullopt;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());

    // Every group but the last holds four symbols and no padding. The last group is the final
    // four characters, or the one to three left over when the length is no multiple of four.
    const std::size_t leftover = size % 4;
    const std::size_t body = size - leftover - (leftover == 0 ? 4 : 0);

    std::size_t done = 0;
#if QUILLARET_BASE64_X86
    if (resolve(kernel) == Kernel::avx2) {
        done = decode_blocks_avx2(in, body, out);
    }
#else
    (void)kernel;
#endif
    const std::size_t bad = decode_groups_scalar(in + done, (body - done) / 4, out + done / 4 * 3);
    if (bad != npos) {
        return make_error(DecodeErrorKind::invalid_symbol, in[done + bad], done + bad);
    }

    // The last group, with its padding.
    std::uint32_t values[4] = {0, 0, 0, 0};
    std::size_t symbols = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    std::uint8_t last_symbol = 0;
    for (std::size_t i = body; i < size; ++i) {
        const std::uint8_t b = in[i];
        if (b == pad_byte) {
            // Padding may only follow two or three symbols.
            if (i - body < 2) {
                return make_error(DecodeErrorKind::invalid_symbol, b, i);
            }
            if (padding == 0) {
                first_padding = i;
            }
            ++padding;
            continue;
        }
        if (padding > 0) {
            // A symbol after padding: the padding was not at the very end.
            return make_error(DecodeErrorKind::invalid_symbol, pad_byte, first_padding);
        }
        const std::uint8_t value = symbol_values[b];
        if (value == invalid_value) {
            return make_error(DecodeErrorKind::invalid_symbol, b, i);
        }
        values[symbols++] = value;
        last_symbol = b;
    }
    if (symbols < 2) {
        // One symbol alone carries six bits, no whole byte.
        return make_error(DecodeErrorKind::invalid_length, 0, body + symbols);
    }
    if ((symbols + padding) % 4 != 0) {
        return make_error(DecodeErrorKind::invalid_padding, 0, 0);
    }
    const std::size_t bytes = symbols * 6 / 8;
    const std::uint32_t bits = (values[0] << 26) | (values[1] << 20) | (values[2] << 14) | (values[3] << 8);
    if ((bits & (~std::uint32_t{0} >> (bytes * 8))) != 0) {
        return make_error(DecodeErrorKind::invalid_last_symbol, last_symbol, body + symbols - 1);
    }
    std::uint8_t* tail = out + body / 4 * 3;
    for (std::size_t k = 0; k < bytes; ++k) {
        tail[k] = static_cast<std::uint8_t>(bits >> (24 - 8 * k));
    }
    *written = body / 4 * 3 + bytes;
    return std::nullopt;
}

std::optional<DecodeError> decode_with(Kernel kernel, std::string_view text, std::vector<std::uint8_t>& out) {
    return decode_to_container(kernel, text, out);
}

}  // namespace detail

std::optional<DecodeError> decode(std::string_view text, std::vector<std::uint8_t>& out) {
    return decode_to_container(detail::Kernel::automatic, text, out);
}

std::optional<DecodeError> decode(std::string_view text, std::string& out) {
    return decode_to_container(detail::Kernel::automatic, text, out);
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.resize((bytes.size() + 2) / 3 * 4);
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text[o++] = alphabet[(n >> 18) & 63];
        text[o++] = alphabet[(n >> 12) & 63];
        text[o++] = alphabet[(n >> 6) & 63];
        text[o++] = alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            n |= std::uint32_t{bytes[i + 1]} << 8;
        }
        text[o++] = alphabet[(n >> 18) & 63];
        text[o++] = alphabet[(n >> 12) & 63];
        text[o++] = rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        text[o++] = '=';
    }
    return text;
}

std::string encode(std::string_view bytes) {
    return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quillaret::base64
