/*
 * Checks the manifest side of the updater: how an endpoint's placeholders are filled for a target,
 * which target this build reports, how manifest JSON becomes a release or fails with an exact
 * message, how release dates and versions are validated and ordered, and how a release's download
 * URL and signature are chosen for a target. Each table-driven test runs its rows under
 * SCOPED_TRACE, so a failure names the input that caused it.
 */
#include <gtest/gtest.h>

#include "platform/updater/manifest.hpp"
#include "quillaret/deployment.hpp"

namespace quillaret::updater {
namespace {

using nlohmann::json;

TEST(Placeholders, AreFilledAsWrittenAndPercentEncoded) {
    // A target with no bundle type; the second row shows that its {{bundle_type}} placeholder is
    // filled with the word unknown.
    const Target plain{"linux", "x86_64", std::nullopt};
    const Target deb{"linux", "x86_64", "deb"};
    const struct {
        const char* endpoint;
        const char* version;
        const Target* target;
        const char* expected;
    } cases[] = {
        {"https://u.example/desktop/latest.json", "0.1.1", &plain, "https://u.example/desktop/latest.json"},
        {"https://u.example/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", "0.1.1", &plain,
         "https://u.example/linux/x86_64/0.1.1?b=unknown"},
        {"https://u.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
         "0.1.1", &deb, "https://u.example/linux-x86_64/0.1.1/deb"},
        {"https://u.example/{{current_version}}/{{current_version}}", "1.0.0-rc.1+build.5", &plain,
         "https://u.example/1.0.0-rc.1%2Bbuild.5/1.0.0-rc.1%2Bbuild.5"},
        {"https://u.example/{{current_version}}", "1.0.0-\x01\x7f\xc3\xa9", &plain,
         "https://u.example/1.0.0-%01%7F%C3%A9"},
    };
    // The rows show four things. A URL without placeholders passes through unchanged. Placeholders
    // are also found in their percent-encoded form %7B%7B…%7D%7D. The version is percent-encoded
    // where it is inserted, so '+' becomes %2B. Control and non-ASCII bytes each become one
    // uppercase %XX.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(fill_placeholders(c.endpoint, c.version, *c.target), c.expected);
    }
}

TEST(ThisTarget, IsLinuxOnThisProcessorWithTheBundleKindOfTheBuild) {
    // The operating system is expected to be linux in every build. The processor is checked only
    // in x86_64 builds. An empty bundle_type in the deployment settings must give no bundle type
    // at all, not an empty one.
    const Target target = this_target();
    EXPECT_EQ(target.os, "linux");
#if defined(__x86_64__)
    EXPECT_EQ(target.arch, "x86_64");
#endif
    if (deployment::bundle_type.empty()) {
        EXPECT_FALSE(target.bundle_type);
    } else {
        EXPECT_EQ(target.bundle_type, std::string(deployment::bundle_type));
    }
}

TEST(Manifest, ReadsTheFieldsItUses) {
    // The leading v is dropped into version_text before parsing, and unknown keys such as extra
    // are ignored. Without platforms, the top-level url and signature are read.
    const auto top = parse_manifest(json::parse(R"({"version":"v1.2.0","notes":"n","pub_date":"2026-03-01T10:00:00Z",
        "url":"https://d.example/a.tar.gz","signature":"c2ln","extra":[1,2]})"));
    ASSERT_TRUE(top) << top.error().message;
    EXPECT_EQ(top->version_text, "1.2.0");
    EXPECT_EQ(top->version.to_string(), "1.2.0");
    EXPECT_EQ(top->pub_date, "2026-03-01T10:00:00Z");
    EXPECT_EQ(top->url, "https://d.example/a.tar.gz");
    EXPECT_EQ(top->signature, "c2ln");
    EXPECT_FALSE(top->platforms);

    // With no version key, name is read instead, and both leading v's are dropped. An empty
    // platforms object still counts as present.
    const auto named = parse_manifest(json::parse(R"({"name":"vv3.0.0-beta.2","platforms":{}})"));
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(named->version_text, "3.0.0-beta.2");
    EXPECT_TRUE(named->platforms);
    EXPECT_FALSE(named->url) << "with `platforms` the top-level fields are not read";
}

TEST(Manifest, ThatDoesNotFitSaysWhy) {
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {R"([1])", "invalid type: expected a JSON object, found array"},
        {R"({})", "missing field `version`"},
        {R"({"version":12})", "invalid type for `version`: expected a string, found number"},
        {R"({"version":"1.2"})", nullptr},
        {R"({"version":"1.2.0","pub_date":"yesterday","platforms":{}})", "invalid value for `pub_date`: expected a date of the form YYYY-MM-DD"},
        {R"({"version":"1.2.0","pub_date":7,"platforms":{}})", "invalid type for `pub_date`: expected a string, found number"},
        {R"({"version":"1.2.0","platforms":[]})", "invalid type for `platforms`: expected an object, found array"},
        {R"({"version":"1.2.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.2.0","url":"u"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"1.2.0","url":"u","signature":false})", "invalid type for `signature`: expected a string, found boolean"},
    };
    // The rows show the order of the checks: the body's type, then version, then pub_date
    // (validated even when platforms is present), then the type of platforms. Only without
    // platforms is url checked, and before signature, so a body with a signature but no url
    // reports the url. A null error fixes only the message prefix, because the rest comes from the
    // version parser's complaint about the two-part 1.2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto parsed = parse_manifest(json::parse(c.body));
        ASSERT_FALSE(parsed);
        if (c.error != nullptr) {
            EXPECT_EQ(parsed.error().message, c.error);
        } else {
            EXPECT_TRUE(parsed.error().message.starts_with("invalid value for `version`: ")) << parsed.error().message;
        }
    }
}

TEST(Rfc3339, AcceptsDateTimesWithAnOffsetOnly) {
    // Accepted forms include lowercase t and z, a space instead of T, a leap second of 60,
    // fractional seconds and a half-hour offset. February 29 passes only in leap years, so a
    // century year must also divide by 400.
    for (const char* good : {"2026-03-01T10:00:00Z", "2024-02-29t23:59:60.123456+01:30", "2026-12-31 00:00:00-05:00",
                             "2000-02-29T00:00:00z"}) {
        EXPECT_EQ(rfc3339_error(good), std::nullopt) << good;
    }
    const struct {
        const char* text;
        const char* reason;
    } bad[] = {
        {"", "expected a date of the form YYYY-MM-DD"},
        {"2026-13-01T00:00:00Z", "month out of range"},
        {"2025-02-29T00:00:00Z", "day out of range"},
        {"1900-02-29T00:00:00Z", "day out of range"},
        {"2026-04-31T00:00:00Z", "day out of range"},
        {"2026-03-01", "expected a time after the date"},
        {"2026-03-01T10:00Z", "expected a time of the form HH:MM:SS"},
        {"2026-03-01T24:00:00Z", "time out of range"},
        {"2026-03-01T10:00:00", "missing the time zone offset"},
        {"2026-03-01T10:00:00.Z", "expected digits after the decimal point"},
        {"2026-03-01T10:00:00+0100", "expected an offset of the form +HH:MM"},
        {"2026-03-01T10:00:00+24:00", "time zone offset out of range"},
        {"2026-03-01T10:00:00 UTC", "expected Z or an offset after the time"},
        {"2026-03-01T10:00:00Zjunk", "unexpected text after the time zone offset"},
    };
    // Each bad text fails at the first part that does not fit, and the result is that part's
    // reason. A date alone lacks the time, +0100 lacks its colon, and text after the Z is refused
    // rather than ignored.
    for (const auto& c : bad) {
        EXPECT_EQ(rfc3339_error(c.text), std::optional<std::string>(c.reason)) << c.text;
    }
}

TEST(ReleaseVersion, IgnoresLeadingVAndComparesByPrecedence) {
    // The installed version that each manifest version is compared with. Build metadata does not
    // change precedence, so 0.1.1+build.7 ties with it. Any pre-release of 0.1.1 is lower, and
    // 0.1.10 is higher because the parts compare as numbers.
    const auto current = parse_release_version("0.1.1");
    ASSERT_TRUE(current);
    const struct {
        const char* manifest;
        std::strong_ordering order;
    } cases[] = {
        {"0.1.1", std::strong_ordering::equal},
        {"v0.1.1", std::strong_ordering::equal},
        {"0.1.1+build.7", std::strong_ordering::equal},
        {"0.1.0", std::strong_ordering::less},
        {"0.1.2-rc.1", std::strong_ordering::greater},
        {"0.1.1-rc.1", std::strong_ordering::less},
        {"v0.2.0", std::strong_ordering::greater},
        {"vvv0.1.10", std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        const auto version = parse_release_version(c.manifest);
        ASSERT_TRUE(version) << version.error();
        EXPECT_EQ(platform::precedence(*version, *current), c.order);
    }
    // Only lowercase v is stripped, any number of times. A leading space or an uppercase V makes
    // the text invalid.
    EXPECT_FALSE(parse_release_version(" 1.0.0"));
    EXPECT_FALSE(parse_release_version("V1.0.0"));
}

TEST(DownloadSource, PicksThePlatformEntryForThisTarget) {
    const json platforms = json::parse(R"({
        "darwin-x86_64": {"url": "https://d.example/mac", "signature": "mac"},
        "linux-x86_64": {"url": "https://d.example/tgz", "signature": "tgz"},
        "linux-x86_64-deb": {"url": "https://d.example/deb", "signature": "deb"},
        "linux-aarch64-rpm": {"url": "https://d.example/arm"}
    })");
    // Only platforms is set, so every lookup below goes through the platform table.
    Release release;
    release.platforms = platforms;
    const Target plain{"linux", "x86_64", std::nullopt};
    const Target deb{"linux", "x86_64", "deb"};
    const Target appimage{"linux", "x86_64", "appimage"};
    const Target arm{"linux", "aarch64", "rpm"};
    const Target riscv{"linux", "riscv64", std::nullopt};

    // The key os-arch-bundle is tried first, then os-arch. For example, appimage has no entry of
    // its own and gets linux-x86_64.
    EXPECT_EQ(download_source(release, plain)->url, "https://d.example/tgz");
    EXPECT_EQ(download_source(release, deb)->url, "https://d.example/deb");
    EXPECT_EQ(download_source(release, appimage)->signature, "tgz") << "falls back to the plain key";
    // An entry that exists but lacks a signature is an error naming that entry, not a reason to
    // fall back. For riscv64 with no bundle type, the missing key named in the message is the
    // plain os-arch form.
    ASSERT_FALSE(download_source(release, arm));
    EXPECT_EQ(download_source(release, arm).error().message,
              "the `signature` field was not set for the platform `linux-aarch64-rpm`");
    ASSERT_FALSE(download_source(release, riscv));
    EXPECT_EQ(download_source(release, riscv).error().message,
              "the platform `linux-riscv64` was not found in the response `platforms` object");

    // A release without platforms uses its top-level url and signature for any target, bundle type
    // included.
    Release top;
    top.url = "https://d.example/top";
    top.signature = "top";
    EXPECT_EQ(download_source(top, deb)->url, "https://d.example/top");
}

}  // namespace
}  // namespace quillaret::updater
