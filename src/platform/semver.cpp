/*
 * Parses, prints and ranks versions of the form major.minor.patch, with optional dot-separated
 * pre-release identifiers after a '-' and build identifiers after a '+'. parse_version cuts the
 * text at its first '+', then cuts what is left at its first '-', and passes each piece to the
 * checking helpers. A helper's failure comes back as the error text, with the offending piece in
 * backquotes. to_string rebuilds the text, and precedence compares the numbers and then the
 * pre-release identifiers, never the build ones.
 */
#include "platform/semver.hpp"

#include <algorithm>

namespace quillaret::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_digit);
}

std::string quoted(std::string_view text) {
    std::string out(1, '`');
    out.append(text);
    out.push_back('`');
    return out;
}

// A numeric field: digits only, no leading zero, fits in 64 bits.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text,
                                                       std::string_view what) {
    if (text.empty()) return std::unexpected("empty " + std::string(what) + " version number");
    if (!all_digits(text)) {
        return std::unexpected("invalid character in " + std::string(what) +
                               " version number " + quoted(text));
    }
    // A lone "0" passes; "01" is refused before any digit is converted.
    if (text.size() > 1 && text.front() == '0') {
        return std::unexpected("leading zero in " + std::string(what) + " version number " +
                               quoted(text));
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Refuses before multiplying whenever value*10+digit would pass UINT64_MAX
        // (18446744073709551615). With value 1844674407370955161, digit 5 gives the bound
        // (MAX-5)/10 = 1844674407370955161, which is not exceeded, so the result is MAX exactly.
        // Digit 6 lowers the bound to 1844674407370955160, and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::unexpected(std::string(what) + " version number " + quoted(text) +
                                   " is too large");
        }
        value = value * 10 + digit;
    }
    return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text,
                                                                       bool pre_release) {
    const std::string_view what = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches a leading, trailing or doubled dot, and an empty piece after a bare '-' or '+',
        // so "1.0.0-" fails here.
        if (part.empty()) return std::unexpected("empty " + std::string(what) + " identifier");
        if (!std::all_of(part.begin(), part.end(), is_identifier_char)) {
            return std::unexpected("invalid character in " + std::string(what) + " identifier " +
                                   quoted(part));
        }
        // Only numeric pre-release identifiers are barred from a leading zero: "01" is kept as
        // build metadata, and "0a" passes because it is not all digits.
        if (pre_release && part.size() > 1 && part.front() == '0' && all_digits(part)) {
            return std::unexpected("leading zero in numeric pre-release identifier " +
                                   quoted(part));
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers compare numerically; the shorter digit string is the smaller (no
// leading zeros), so no conversion is needed and no size limit applies.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num) {
        // "9" against "10" is decided by length alone, 1 < 2, so 9 ranks lower.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below any alphanumeric one; two alphanumeric ones compare byte by
    // byte.
    if (a_num) return std::strong_ordering::less;
    if (b_num) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '.';
        out += part;
    }
    return out;
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("empty version text"));
    std::string_view core = text;
    std::string_view pre;
    std::string_view build;
    bool has_pre = false;
    bool has_build = false;
    // Cutting at '+' first keeps a '-' inside the build metadata there, so "1.0.0+a-b" has no
    // pre-release. Any '-' after the first stays in the pre-release, where it is allowed.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }

    std::string_view fields[3];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = core.find('.', start);
        if (count == 3) {
            return std::unexpected("unexpected fourth number in version " + quoted(text));
        }
        fields[count++] = core.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // "1.2" stops at count 2. An empty field, as in "1..3", is left for parse_number to report.
    if (count < 3) {
        return std::unexpected("version " + quoted(text) +
                               " needs major, minor and patch numbers");
    }

    Version version;
    static constexpr std::string_view names[3] = {"major", "minor", "patch"};
    std::uint64_t* targets[3] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = parse_number(fields[i], names[i]);
        if (!number) return std::unexpected(number.error());
        *targets[i] = *number;
    }
    // has_pre, not an empty view, decides, so "1.0.0-" is parsed and refused rather than taken as
    // a release.
    if (has_pre) {
        auto ids = parse_identifiers(pre, true);
        if (!ids) return std::unexpected(ids.error());
        version.pre_release = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build, false);
        if (!ids) return std::unexpected(ids.error());
        version.build = std::move(*ids);
    }
    return version;
}

// Numbers carry no leading zeros and identifiers are rejoined with dots, so any Version from
// parse_version prints back as its source text.
std::string Version::to_string() const {
    // Appended piece by piece: `"-" + text` makes GCC 12 warn about overlapping copies that
    // cannot happen.
    std::string out = std::to_string(major);
    out.push_back('.');
    out += std::to_string(minor);
    out.push_back('.');
    out += std::to_string(patch);
    if (!pre_release.empty()) {
        out.push_back('-');
        out += join(pre_release);
    }
    if (!build.empty()) {
        out.push_back('+');
        out += join(build);
    }
    return out;
}

// Build identifiers take no part, so "1.0.0+a" and "1.0.0+b" are equal.
std::strong_ordering precedence(const Version& a, const Version& b) noexcept {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above any of its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // true compares above false, so the side without pre-release identifiers is greater, and
        // two releases are equal.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    }
    // When every shared identifier is equal, the longer list ranks higher: "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace quillaret::platform
