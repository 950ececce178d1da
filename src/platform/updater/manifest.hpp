// The update server's manifest: where it is asked for, what it must hold, and which download
// of it belongs to this program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "platform/semver.hpp"

namespace quillaret::updater {

// What this build is: operating system, processor and the bundle kind recorded when the
// program was packaged (none when it was not).
struct Target {
    std::string os;
    std::string arch;
    std::optional<std::string> bundle_type;
};

// This program's own target.
Target this_target();

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}"
// replaced, both as written and percent-encoded ("%7B%7Btarget%7D%7D").
std::string fill_placeholders(std::string_view endpoint, std::string_view current_version,
                              const Target& target);

struct Release {
    std::string version_text;  // as the manifest wrote it, leading "v"s removed
    platform::Version version;
    std::optional<std::string> pub_date;
    std::optional<nlohmann::json> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// Reads a manifest; the error says which field does not fit.
platform::Result<Release> parse_manifest(const nlohmann::json& manifest);

// A semantic version with any leading "v" characters ignored.
std::expected<platform::Version, std::string> parse_release_version(std::string_view text);

// Whether `text` is a date-time in RFC 3339 form; the error is the reason it is not.
std::optional<std::string> rfc3339_error(std::string_view text);

struct DownloadSource {
    std::string url;
    std::string signature;
};

// The download for `target`: the top-level fields without `platforms`, else the first platform
// key that is present: "{os}-{arch}-{bundle}" when a bundle kind is recorded, then "{os}-{arch}".
platform::Result<DownloadSource> download_source(const Release& release, const Target& target);

}  // namespace quillaret::updater
