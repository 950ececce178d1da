/*
 * Tests the semantic-version parser and its precedence ordering. Valid texts must parse into their
 * expected parts and print back exactly as written, while malformed texts must fail with a
 * non-empty message. A chain of versions, each lower than the next, is compared pair by pair, and
 * a final test checks that build metadata is left out of ordering but counts for equality.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/semver.hpp"

namespace {

using quillaret::platform::parse_version;
using quillaret::platform::precedence;
using quillaret::platform::Version;

// One expected parse: the three numbers, then the pre-release and build identifiers in their
// dot-separated order.
struct Valid {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre;
    std::vector<std::string> build;
};

TEST(SemanticVersion, ParsesValidTexts) {
    const Valid cases[] = {
        {"0.1.1", 0, 1, 1, {}, {}},
        {"10.20.30", 10, 20, 30, {}, {}},
        {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
        {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
        {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
        {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
        {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
        {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
        {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, {"21AF26D3----117B344092BD"}},
        {"1.2.3+001", 1, 2, 3, {}, {"001"}},
        {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
    };
    // Round-tripping through to_string keeps build identifiers as written, leading zeros of 001
    // included. The largest 64-bit value parses as a major version.
    for (const auto& c : cases) {
        const auto v = parse_version(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error();
        EXPECT_EQ(v->major, c.major) << c.text;
        EXPECT_EQ(v->minor, c.minor) << c.text;
        EXPECT_EQ(v->patch, c.patch) << c.text;
        EXPECT_EQ(v->pre_release, c.pre) << c.text;
        EXPECT_EQ(v->build, c.build) << c.text;
        EXPECT_EQ(v->to_string(), c.text);
    }
}

TEST(SemanticVersion, RejectsMalformedTexts) {
    // The failures include leading zeros in a number or in a numeric pre-release identifier, empty
    // identifiers, an underscore, a second +, a leading v or space, a major version one above the
    // 64-bit maximum, and a non-ASCII pre-release character.
    for (const char* text :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ",
          "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "1.2.3+a+b",
          "1.2", "-1.2.3", "1..3", "1.2.x", "18446744073709551616.0.0", "1.2.3-ä"}) {
        const auto v = parse_version(text);
        if (v) {
            ADD_FAILURE() << "'" << text << "' parsed as " << v->to_string();
        } else {
            EXPECT_FALSE(v.error().empty()) << text;
        }
    }
}

TEST(SemanticVersion, PrecedenceFollowsTheRules) {
    // Each strictly lower than the next.
    const std::vector<std::string> ordered = {
        "0.1.0",         "0.1.1-rc.1",     "0.1.1",        "1.0.0-alpha",  "1.0.0-alpha.1",
        "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",         "2.0.0",          "2.1.0",        "2.1.1",        "10.0.0",
    };
    std::vector<Version> versions;
    for (const auto& text : ordered) versions.push_back(*parse_version(text));
    // Comparing every pair against i <=> j checks both directions and each version against itself.
    // It shows that alpha is below alpha.1 (fewer identifiers), alpha.1 is below alpha.beta
    // (numbers below words), beta.2 is below beta.11 (numeric comparison), and rc.1 is below the
    // release.
    for (std::size_t i = 0; i < versions.size(); ++i) {
        for (std::size_t j = 0; j < versions.size(); ++j) {
            EXPECT_EQ(precedence(versions[i], versions[j]), i <=> j)
                << ordered[i] << " vs " << ordered[j];
        }
    }
}

TEST(SemanticVersion, BuildMetadataDoesNotChangePrecedenceButEquality) {
    const auto a = *parse_version("1.0.0+a");
    const auto b = *parse_version("1.0.0+b");
    // Precedence ignores build metadata, but == compares it, so the two differ while a reparse of
    // the same text is equal.
    EXPECT_EQ(precedence(a, b), std::strong_ordering::equal);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, *parse_version("1.0.0+a"));
}

}  // namespace
