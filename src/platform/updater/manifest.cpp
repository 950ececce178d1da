/*
 * Builds the request address for the update server, reads its JSON manifest into a Release and
 * picks the download that belongs to this build. fill_placeholders fills the endpoint from the
 * current version and this_target(). parse_manifest checks the response field by field: the
 * version must be semantic once leading "v"s are dropped, and a pub_date must be RFC 3339.
 * download_source then takes either the top-level url and signature, or the entry of a `platforms`
 * object under the target's key. Every failure comes back as text naming the field that did not
 * fit.
 */
#include "platform/updater/manifest.hpp"

#include <array>
#include <charconv>

#include "quillaret/deployment.hpp"
#include "platform/text/text.hpp"

namespace quillaret::updater {

namespace {

using platform::fail;

// Turns control bytes, bytes from 0x7F up, and '+' into %XX with upper-case hex; all other bytes,
// spaces included, pass unchanged. For example "1.2.0+build" becomes "1.2.0%2Bbuild", because a
// query string commonly decodes a bare '+' as a space.
std::string percent_encode_version(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte >= 0x7F || ch == '+') {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Reads exactly `width` digits at `at`.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t width) {
    // Text too short for `width` digits yields no value instead of reading past its end. The
    // callers use widths of 2 or 4, so `value` stays small.
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// An absent key gives nullptr, so callers can tell a missing field from one of the wrong type.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// `key` only names the field in the error; the value itself was looked up by the caller.
platform::Result<std::string> text_field(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) {
        return fail("invalid type for `" + std::string(key) + "`: expected a string, found " +
                    std::string(value.type_name()));
    }
    return value.get<std::string>();
}

}  // namespace

// The processor comes from the compiler's target macros. The bundle kind stays empty when the
// packaged value is an empty string.
Target this_target() {
    Target target;
    target.os = "linux";
#if defined(__x86_64__)
    target.arch = "x86_64";
#elif defined(__aarch64__)
    target.arch = "aarch64";
#elif defined(__i386__)
    target.arch = "i686";
#elif defined(__arm__)
    target.arch = "armv7";
#else
    target.arch = "unknown";
#endif
    if (!deployment::bundle_type.empty()) target.bundle_type = std::string(deployment::bundle_type);
    return target;
}

std::string fill_placeholders(std::string_view endpoint, std::string_view current_version,
                              const Target& target) {
    // Only the version is percent-encoded; the os, arch and bundle values are inserted as they
    // are.
    const std::string version = percent_encode_version(current_version);
    // A build with no recorded bundle kind still replaces "{{bundle_type}}", with "unknown".
    const std::string bundle = target.bundle_type.value_or("unknown");
    const std::array<std::pair<std::string_view, std::string_view>, 4> names = {{
        {"current_version", version},
        {"target", target.os},
        {"arch", target.arch},
        {"bundle_type", bundle},
    }};
    std::string url(endpoint);
    // Each name is replaced in its written form and then in its percent-encoded form. For example
    // "/{{target}}/{{arch}}/{{current_version}}" becomes "/linux/x86_64/1.2.0%2Bbuild".
    for (const auto& [name, value] : names) {
        const std::string plain = "{{" + std::string(name) + "}}";
        const std::string encoded = "%7B%7B" + std::string(name) + "%7D%7D";
        text::replace_all(url, plain, value);
        text::replace_all(url, encoded, value);
    }
    return url;
}

std::expected<platform::Version, std::string> parse_release_version(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return platform::parse_version(text);
}

// Checks the layout in order and returns the first failure. Because digits_at fails on short text,
// the characters between the fields are only read once the text is known to reach them. For
// example, a day at 8–9 means at least 10 characters, so t[4] and t[7] exist.
std::optional<std::string> rfc3339_error(std::string_view t) {
    // full-date "T" full-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    const auto year = digits_at(t, 0, 4);
    const auto month = digits_at(t, 5, 2);
    const auto day = digits_at(t, 8, 2);
    if (!year || !month || !day || t[4] != '-' || t[7] != '-') {
        return "expected a date of the form YYYY-MM-DD";
    }
    if (*month < 1 || *month > 12) return "month out of range";
    // February is given 29 days here; the next check rejects the 29th in a year that is not a leap
    // year. So year 1900 (divisible by 100 but not 400) has no February 29, while 2000 has one.
    static constexpr std::array<int, 12> days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*day < 1 || *day > days[*month - 1] || (*month == 2 && *day == 29 && !leap)) {
        return "day out of range";
    }
    // The date and time may be separated by 'T', 't' or a space.
    if (t.size() < 11 || (t[10] != 'T' && t[10] != 't' && t[10] != ' ')) {
        return "expected a time after the date";
    }
    const auto hour = digits_at(t, 11, 2);
    const auto minute = digits_at(t, 14, 2);
    const auto second = digits_at(t, 17, 2);
    if (!hour || !minute || !second || t[13] != ':' || t[16] != ':') {
        return "expected a time of the form HH:MM:SS";
    }
    // A second of 60 is allowed, to admit a leap second.
    if (*hour > 23 || *minute > 59 || *second > 60) return "time out of range";
    std::size_t at = 19;
    // A fraction may have any number of digits, but at least one.
    if (at < t.size() && t[at] == '.') {
        const std::size_t start = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == start) return "expected digits after the decimal point";
    }
    if (at >= t.size()) return "missing the time zone offset";
    if (t[at] == 'Z' || t[at] == 'z') {
        ++at;
    } else if (t[at] == '+' || t[at] == '-') {
        const auto off_hour = digits_at(t, at + 1, 2);
        const auto off_minute = digits_at(t, at + 4, 2);
        // The minute digits at at+4 reach at+5, so t[at+3] has already been shown to exist.
        if (!off_hour || !off_minute || t[at + 3] != ':') return "expected an offset of the form +HH:MM";
        if (*off_hour > 23 || *off_minute > 59) return "time zone offset out of range";
        // Skips the sign, two hour digits, the colon and two minute digits.
        at += 6;
    } else {
        return "expected Z or an offset after the time";
    }
    if (at != t.size()) return "unexpected text after the time zone offset";
    return std::nullopt;
}

platform::Result<Release> parse_manifest(const nlohmann::json& manifest) {
    if (!manifest.is_object()) {
        return fail("invalid type: expected a JSON object, found " + std::string(manifest.type_name()));
    }
    Release release;
    const nlohmann::json* version = member(manifest, "version");
    // When "version" is absent, "name" is read instead; errors still call the field `version`.
    if (version == nullptr) version = member(manifest, "name");
    if (version == nullptr) return fail("missing field `version`");
    auto version_text = text_field(*version, "version");
    if (!version_text) return std::unexpected(version_text.error());
    auto parsed = parse_release_version(*version_text);
    if (!parsed) return fail("invalid value for `version`: " + parsed.error());
    release.version = std::move(*parsed);
    const std::size_t first = version_text->find_first_not_of('v');
    // Strips the same leading "v"s that parse_release_version dropped. If the text holds only
    // "v"s, npos keeps it whole.
    release.version_text = version_text->substr(first == std::string::npos ? 0 : first);

    // A null pub_date counts as absent.
    if (const auto* date = member(manifest, "pub_date"); date != nullptr && !date->is_null()) {
        auto text = text_field(*date, "pub_date");
        if (!text) return std::unexpected(text.error());
        if (auto error = rfc3339_error(*text)) return fail("invalid value for `pub_date`: " + *error);
        release.pub_date = std::move(*text);
    }

    // With `platforms` present, the top-level url and signature are neither required nor read. The
    // entries are only checked later, by download_source.
    if (const auto* platforms = member(manifest, "platforms"); platforms != nullptr) {
        if (!platforms->is_object()) {
            return fail("invalid type for `platforms`: expected an object, found " +
                        std::string(platforms->type_name()));
        }
        release.platforms = *platforms;
        return release;
    }
    // Only on this path are url and signature set, which download_source relies on when
    // `platforms` is absent.
    const auto* url = member(manifest, "url");
    if (url == nullptr) return fail("the `url` field was not set on the updater response");
    auto url_text = text_field(*url, "url");
    if (!url_text) return std::unexpected(url_text.error());
    const auto* signature = member(manifest, "signature");
    if (signature == nullptr) return fail("the `signature` field was not set on the updater response");
    auto signature_text = text_field(*signature, "signature");
    if (!signature_text) return std::unexpected(signature_text.error());
    release.url = std::move(*url_text);
    release.signature = std::move(*signature_text);
    return release;
}

platform::Result<DownloadSource> download_source(const Release& release, const Target& target) {
    // Dereferences url and signature without a check. This holds only for a Release from
    // parse_manifest, which sets them whenever `platforms` is missing.
    if (!release.platforms) return DownloadSource{*release.url, *release.signature};
    std::vector<std::string> keys;
    const std::string base = target.os + "-" + target.arch;
    // Most specific key first. For os "linux", arch "aarch64" and bundle "b", the keys are
    // "linux-aarch64-b" and then "linux-aarch64".
    if (target.bundle_type) keys.push_back(base + "-" + *target.bundle_type);
    keys.push_back(base);
    for (const auto& key : keys) {
        const auto* entry = member(*release.platforms, key);
        // Only a missing key falls through to the next one; a present but malformed entry fails at
        // once.
        if (entry == nullptr) continue;
        if (!entry->is_object()) return fail("invalid type for the platform `" + key + "`: expected an object");
        const auto* url = member(*entry, "url");
        const auto* signature = member(*entry, "signature");
        if (url == nullptr) return fail("the `url` field was not set for the platform `" + key + "`");
        if (signature == nullptr) {
            return fail("the `signature` field was not set for the platform `" + key + "`");
        }
        auto url_text = text_field(*url, "url");
        if (!url_text) return std::unexpected(url_text.error());
        auto signature_text = text_field(*signature, "signature");
        if (!signature_text) return std::unexpected(signature_text.error());
        return DownloadSource{std::move(*url_text), std::move(*signature_text)};
    }
    // The error names the first key tried, the one with the bundle kind when there is one.
    return fail("the platform `" + keys.front() + "` was not found in the response `platforms` object");
}

}  // namespace quillaret::updater
