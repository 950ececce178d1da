// Hosts: https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)
//
// Domains go through UTS #46 (ICU) unless they are plain ASCII without a Punycode label, where
// the URL Standard itself says ToASCII amounts to ASCII lower-casing; IPv4 addresses in all the
// forms the standard accepts; IPv6 addresses with their compressed serialisation; opaque hosts
// for schemes that are not special.
#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <memory>

#include "platform/url/detail.hpp"
#include "platform/url/url.hpp"

namespace quillaret::url {
namespace {

using detail::has_flag;
using detail::is_ascii_digit;

// ---------------------------------------------------------------------------------------------
// UTS #46 with the URL Standard's options.

struct UidnaCloser {
    void operator()(UIDNA* p) const noexcept { uidna_close(p); }
};
using UidnaPtr = std::unique_ptr<UIDNA, UidnaCloser>;

const UIDNA* uts46(bool be_strict) {
    // CheckHyphens false (ICU has no switch; its hyphen errors are ignored below), CheckBidi
    // true, CheckJoiners true, UseSTD3ASCIIRules = beStrict, Transitional_Processing false,
    // VerifyDnsLength = beStrict (length errors ignored below unless strict).
    auto open = [](std::uint32_t options) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(options, &status);
        return UidnaPtr(U_SUCCESS(status) ? p : nullptr);
    };
    constexpr std::uint32_t base_options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                           UIDNA_NONTRANSITIONAL_TO_ASCII |
                                           UIDNA_NONTRANSITIONAL_TO_UNICODE;
    static const UidnaPtr lenient = open(base_options);
    static const UidnaPtr strict = open(base_options | UIDNA_USE_STD3_RULES);
    return be_strict ? strict.get() : lenient.get();
}

constexpr std::uint32_t hyphen_errors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t dns_length_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

std::optional<std::string> icu_to_ascii(std::string_view domain, bool be_strict) {
    const UIDNA* idna = uts46(be_strict);
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        return std::nullopt;
    }
    std::string out(domain.size() < 64 ? 255 : domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t len = uidna_nameToASCII_UTF8(
            idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
            static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(len) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        std::uint32_t errors = info.errors & ~hyphen_errors;
        if (!be_strict) errors &= ~dns_length_errors;
        if (errors != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(len));
        return out;
    }
    return std::nullopt;
}

// True when some label of `domain` starts with "xn--", ASCII case-insensitively.
bool has_punycode_label(std::string_view domain) noexcept {
    std::size_t start = 0;
    while (start < domain.size()) {
        if (domain.size() - start >= 4 && detail::ascii_lower(domain[start]) == 'x' &&
            detail::ascii_lower(domain[start + 1]) == 'n' && domain[start + 2] == '-' &&
            domain[start + 3] == '-') {
            return true;
        }
        const std::size_t dot = domain.find('.', start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// The host fast path's table: ASCII lower-casing and what the pass over a host has seen.
constexpr unsigned host_needs_decoding = 1;  // "%" or a byte >= 0x80
constexpr unsigned host_forbidden = 2;       // a forbidden domain code point other than "%"
constexpr unsigned host_hyphen = 4;          // "-", possibly of an "xn--" label

struct HostTable {
    std::array<std::uint8_t, 256> flags{};
    std::array<char, 256> lower{};
};

constexpr HostTable make_host_table() {
    HostTable t;
    for (unsigned b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        t.lower[b] = detail::ascii_lower(c);
        if (b == '%' || b >= 0x80) {
            t.flags[b] |= host_needs_decoding;
        } else if (has_flag(c, detail::forbidden_domain)) {
            t.flags[b] |= host_forbidden;
        }
        if (b == '-') t.flags[b] |= host_hyphen;
    }
    return t;
}

constexpr HostTable host_table = make_host_table();

bool is_ascii(std::string_view s) noexcept {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// IPv4: https://url.spec.whatwg.org/#concept-ipv4-parser

// The IPv4 number parser; values beyond 2^32 are clamped (they fail later either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) noexcept {
    // 1. If input is the empty string, then return failure.
    if (input.empty()) return std::nullopt;
    // 3-4. The radix: "0x"/"0X" hexadecimal, a leading "0" octal.
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // 5. If input is the empty string, then return (0, true).
    if (input.empty()) return 0;
    // 6. If input contains a code point that is not a radix-R digit, then return failure.
    std::uint64_t value = 0;
    for (char c : input) {
        int digit = -1;
        if (radix == 16) {
            digit = detail::hex_value(c);
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = c - '0';
        }
        if (digit < 0) return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
    }
    return value;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) noexcept {
    // 1-2. Strictly split on "."; an empty last item is dropped (unless it is the only one).
    if (!input.empty() && input.back() == '.') {
        input.remove_suffix(1);
        if (input.empty()) return false;
    }
    // 3. Let last be the last item in parts.
    const std::size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // 4. If last is non-empty and contains only ASCII digits, then return true.
    if (!last.empty()) {
        std::size_t i = 0;
        while (i < last.size() && is_ascii_digit(last[i])) ++i;
        if (i == last.size()) return true;
    }
    // 5. If parsing last as an IPv4 number does not return failure, then return true.
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) noexcept {
    // 1-2. Split on "."; a trailing empty part is removed.
    if (!input.empty() && input.back() == '.') input.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        const std::string_view part =
            input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // 3. If parts's size is greater than 4, return failure.
        if (count == 4) return std::nullopt;
        // 5. Parse each part; failure fails the whole address.
        const auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers[count++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // 7. If any but the last item in numbers is greater than 255, then return failure.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // 8. If the last item in numbers is >= 256^(5 - numbers's size), then return failure.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit) return std::nullopt;
    // 9-10. Combine.
    std::uint64_t ipv4 = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
    }
}

// ---------------------------------------------------------------------------------------------
// IPv6: https://url.spec.whatwg.org/#concept-ipv6-parser

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) noexcept {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto c_at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    // 5. If c is ":": remaining must start with ":".
    if (c_at(p) == ':') {
        if (c_at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    // 6. While c is not the EOF code point:
    while (c_at(p) != -1) {
        if (piece_index == 8) return std::nullopt;
        if (c_at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && c_at(p) != -1 && detail::is_ascii_hex_digit(static_cast<char>(c_at(p)))) {
            value = value * 0x10 + static_cast<unsigned>(detail::hex_value(static_cast<char>(c_at(p))));
            ++p;
            ++length;
        }
        if (c_at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c_at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c_at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (c_at(p) == -1 || !is_ascii_digit(static_cast<char>(c_at(p)))) return std::nullopt;
                while (c_at(p) != -1 && is_ascii_digit(static_cast<char>(c_at(p)))) {
                    const int number = c_at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(
                    address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (c_at(p) == ':') {
            ++p;
            if (c_at(p) == -1) return std::nullopt;
        } else if (c_at(p) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // 7. If compress is non-null, move the pieces after it to the end.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece_index)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // 8. Otherwise, if compress is null and pieceIndex is not 8, return failure.
        return std::nullopt;
    }
    return address;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer
void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
    // 2. compress: the first longest run of two or more zero pieces.
    int compress = -1;
    int best = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    constexpr char lower_hex[] = "0123456789abcdef";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        const std::uint16_t piece = address[static_cast<std::size_t>(i)];
        if (ignore0 && piece == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (piece >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += lower_hex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
}

}  // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii
ParseResult<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
    // 1. If beStrict is false, domain is an ASCII string, and no label of domain starts with an
    //    ASCII case-insensitive "xn--", this step is equivalent to ASCII lower-casing domain.
    std::string result;
    if (!be_strict && is_ascii(domain) && !has_punycode_label(domain)) {
        result.assign(domain);
        for (char& c : result) c = detail::ascii_lower(c);
    } else {
        // Otherwise: UTS #46 ToASCII. 2. A failure value fails.
        auto r = icu_to_ascii(domain, be_strict);
        if (!r) return ParseError::invalid_international_domain_name;
        result = std::move(*r);
    }
    // 3. If result is the empty string, domain-to-ASCII validation error, return failure.
    if (result.empty()) return ParseError::invalid_international_domain_name;
    return result;
}

namespace detail {

std::optional<ParseError> parse_host(std::string_view input, bool is_opaque, std::string& out,
                                     HostKind& kind) {
    // 1. If input starts with "[": it must end with "]"; the inside is an IPv6 address.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return ParseError::invalid_ipv6_address;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return ParseError::invalid_ipv6_address;
        out += '[';
        serialize_ipv6(*address, out);
        out += ']';
        kind = HostKind::ipv6;
        return std::nullopt;
    }
    // 2. If isOpaque is true, then return the result of opaque-host parsing input.
    if (is_opaque) {
        for (char c : input) {
            if (has_flag(c, forbidden_host)) return ParseError::invalid_domain_character;
        }
        append_percent_encoded(out, input, c0_control_set);
        kind = input.empty() ? HostKind::empty : HostKind::opaque;
        return std::nullopt;
    }
    // 3. Assert: input is not the empty string.
    const std::size_t start = out.size();
    // Plain ASCII without "%" or a Punycode label: percent-decoding changes nothing and ToASCII
    // is lower-casing, so one pass copies, lower-cases and looks for forbidden code points.
    out.resize(start + input.size());
    unsigned seen = 0;
    {
        // Through local pointers: stores through char* may alias anything, which would make
        // the compiler reload the string's size and data on every byte.
        const auto* from = reinterpret_cast<const unsigned char*>(input.data());
        char* to = out.data() + start;
        const std::uint8_t* flags = host_table.flags.data();
        const char* lower = host_table.lower.data();
        const std::size_t n = input.size();
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned c = from[i];
            seen |= flags[c];
            to[i] = lower[c];
        }
    }
    if ((seen & host_needs_decoding) == 0 &&
        ((seen & host_hyphen) == 0 || !has_punycode_label(input))) {
        if ((seen & host_forbidden) != 0) {
            out.resize(start);
            return ParseError::invalid_domain_character;
        }
    } else {
        out.resize(start);
        // 4. Let domain be the result of running UTF-8 decode without BOM on the
        //    percent-decoding of input (ICU reads ill-formed UTF-8 as U+FFFD, which fails).
        const std::string domain = percent_decode(input);
        // 5-6. Let asciiDomain be the result of running domain to ASCII with domain and false.
        auto ascii_domain = domain_to_ascii(domain, false);
        if (!ascii_domain) return ascii_domain.error();
        // 7. If asciiDomain contains a forbidden domain code point, return failure.
        for (char c : *ascii_domain) {
            if (has_flag(c, forbidden_domain)) return ParseError::invalid_domain_character;
        }
        out += *ascii_domain;
    }
    // 8. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
    const std::string_view written(out.data() + start, out.size() - start);
    if (ends_in_a_number(written)) {
        const auto address = parse_ipv4(written);
        out.resize(start);
        if (!address) return ParseError::invalid_ipv4_address;
        serialize_ipv4(*address, out);
        kind = HostKind::ipv4;
        return std::nullopt;
    }
    // 9. Return asciiDomain.
    kind = HostKind::domain;
    return std::nullopt;
}

}  // namespace detail
}  // namespace quillaret::url
