// Semantic versions (major.minor.patch, optional pre-release and build metadata).
//
// The package version is parsed with this at start-up, and the updater compares the running
// version with the one its manifest announces, so both parsing and precedence live here.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillaret::platform {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
    std::vector<std::string> build;        // dot-separated identifiers after "+"

    // The canonical text, e.g. "1.2.3-rc.1+exp.sha.5114f85".
    std::string to_string() const;

    // Structural equality: build metadata included.
    friend bool operator==(const Version&, const Version&) = default;
};

// Parses the whole of `text`; no surrounding blanks, no "v" prefix. The error is a short
// description of what is wrong and where.
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: numeric fields first, a pre-release below its release, identifiers compared one
// by one (numeric ones numerically and below alphanumeric ones); build metadata is ignored.
std::strong_ordering precedence(const Version& a, const Version& b) noexcept;

}  // namespace quillaret::platform
