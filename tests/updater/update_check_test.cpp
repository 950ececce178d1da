// The update check end to end: a real HTTPS update server on 127.0.0.1 whose authority the test
// trusts, archives signed by the minisign tool, and a program folder in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include "context/context.hpp"
#include "platform/updater/updater.hpp"
#include "quillaret/deployment.hpp"
#include "shell/pages.hpp"
#include "shell/shell.hpp"
#include "shell/updates.hpp"
#include "support.hpp"
#include "support/headless_app.hpp"
#include "support/https_servers.hpp"

namespace quillaret::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ArchiveEntry;
using testing::executable;
using testing::fake_program;
using testing::file_list;
using testing::HttpsServers;
using testing::KeyPair;
using testing::make_archive;
using testing::readable;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// Nothing listens on port 1 of the loopback address: connections are refused at once.
constexpr const char* unreachable = "https://127.0.0.1:1/desktop/latest.json";

// Holds the standard output and standard error that one update check wrote, captured separately so
// each test can compare both.
struct Output {
    std::string out;
    std::string err;
};

// Splits text at newlines with std::getline, so a trailing newline adds no empty last line:
// "a\nb\n" gives {"a", "b"}, and empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs one check and returns what it wrote.
Output run_check(const platform::App& app, bool user_initiated) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Only what check_for_updates writes before it returns lands in the capture, and the tests
    // compare that as the check's whole output.
    check_for_updates(app, user_initiated);
    Output output;
    output.out = ::testing::internal::GetCapturedStdout();
    output.err = ::testing::internal::GetCapturedStderr();
    return output;
}

// One HTTPS server and two key pairs are shared by the whole suite. Each test gets its own
// temporary folder holding a program folder under prefix/lib and a launcher link under prefix/bin.
class UpdateCheck : public ::testing::Test {
protected:
    // Built once for the whole suite, so the server's request log and served files carry over
    // between tests unless SetUp resets them. The "release" pair signs genuine updates and the
    // "stranger" pair signs with a key the updater does not trust.
    static void SetUpTestSuite() {
        servers = new HttpsServers(1);
        keys_dir = new TempDir;
        keys = new KeyPair(KeyPair::generate(keys_dir->path(), "release"));
        other_keys = new KeyPair(KeyPair::generate(keys_dir->path(), "stranger"));
    }
    // Deleted in the reverse order of creation, so both key pairs go before the folder they were
    // generated in, and the server goes last.
    static void TearDownTestSuite() {
        delete other_keys;
        delete keys;
        delete keys_dir;
        delete servers;
    }

    TempDir dir;
    // The program folder is prefix/lib/quillaret-desktop. The launcher in prefix/bin links to the
    // executable inside it, so running the launcher shows whichever version currently sits in that
    // folder.
    fs::path lib = dir.path() / "prefix" / "lib";
    updater::ProgramLocation program{lib / "quillaret-desktop", "quillaret-desktop"};
    fs::path launcher = dir.path() / "prefix" / "bin" / "quillaret-desktop";
    // The default app that register_updater adds the service to; tests that need a fresh service
    // per case build their own HeadlessApp instead.
    testing::HeadlessApp h;

    // Set in SetUpTestSuite and shared by every test; they are null before the suite starts.
    static HttpsServers* servers;
    static TempDir* keys_dir;
    static KeyPair* keys;
    static KeyPair* other_keys;

    // Resets the shared server state and installs version 0.1.1, so every test starts from the
    // same installed program.
    void SetUp() override {
        // Clears the request log so downloads_of and the request checks count only this test's
        // requests.
        servers->clear_requests();
        // Removes files an earlier test published, so no stale manifest or archive is served.
        fs::remove_all(files());
        fs::create_directories(files());
        write_file(program.folder / program.executable, fake_program("0.1.1"), executable);
        // The file list naming the executable is what marks the folder as an installed program
        // folder; a folder without one is refused, as
        // ProgramOutsideAnInstalledProgramFolderInstallsAndDeletesNothing shows.
        write_file(program.folder / "quillaret-desktop.files", file_list({"quillaret-desktop"}), readable);
        fs::create_directories(launcher.parent_path());
        // The relative target resolves from prefix/bin through ../lib, so the link keeps pointing
        // at whatever executable the updater puts in the program folder.
        fs::create_symlink("../lib/quillaret-desktop/quillaret-desktop", launcher);
    }

    // Published files sit beside the server's CA file; file_url gives their address under the
    // server's /files/ path.
    static fs::path files() { return servers->ca_file().parent_path() / "files"; }
    static std::string file_url(const std::string& name) { return servers->url("/files/" + name); }

    // Settings for the fixture's program at version 0.1.1. They trust the release public key and
    // the test server's CA. The target is linux x86_64 with no third value, which is why the
    // endpoint test expects {{bundle_type}} to be filled as "unknown".
    updater::Settings settings(std::vector<std::string> endpoints) const {
        updater::Settings s;
        s.endpoints = std::move(endpoints);
        s.pubkey = keys->public_base64();
        s.current_version = "0.1.1";
        s.target = {"linux", "x86_64", std::nullopt};
        s.program = program;
        s.ca_file = servers->ca_file();
        return s;
    }

    // Adds the updater service to the fixture's app h; by default it asks only for the published
    // latest.json.
    void register_updater(std::vector<std::string> endpoints = {file_url("latest.json")}) {
        updater::add_service(h.app, settings(std::move(endpoints)));
    }

    // Publishes `archive` signed by `signer` and returns the manifest's signature text.
    std::string publish_archive(const std::string& name, const std::string& archive, const KeyPair& signer,
                                const std::string& trusted_comment, bool legacy = false) {
        // The served file and the signed file start with the same bytes. Signing a separate copy
        // lets a test overwrite the served file afterwards, as the verification-failure test does,
        // without touching what was signed.
        write_file(files() / name, archive);
        const fs::path copy = dir.path() / ("signed-" + name);
        write_file(copy, archive);
        // The signature is base64-encoded because the manifest carries it in that form; `legacy`
        // selects the legacy signature form instead of the prehashed one.
        return base64::encode(signer.sign(copy, trusted_comment, legacy));
    }

    void publish_manifest(const json& manifest, const std::string& name = "latest.json") {
        // Written as compact JSON under the name the endpoints ask for; writing it again replaces
        // the earlier manifest.
        write_file(files() / name, manifest.dump());
    }

    // Builds a release archive with the same layout as the installed folder: a root "./" entry, an
    // executable (mode 0755) that prints `version`, and the file list naming it.
    static std::string release_archive(const std::string& version) {
        return make_archive({ArchiveEntry::folder("./"),
                             ArchiveEntry::file("./quillaret-desktop", fake_program(version), 0755),
                             ArchiveEntry::file("./quillaret-desktop.files", file_list({"quillaret-desktop"}))});
    }

    // Checks that the launcher still runs the 0.1.1 program written in SetUp, meaning nothing was
    // installed.
    void expect_old_program() { EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.1.1\n"); }

    // How many times the archive `name` was asked for.
    static std::size_t downloads_of(const std::string& name) {
        // Matches by path prefix, so a query such as ?nolength=1 still counts. "update.tar.gz"
        // does not match "update-0.3.0.tar.gz", which keeps the two releases' downloads apart.
        std::size_t count = 0;
        for (const auto& request : servers->requests()) {
            if (request.at("path").get<std::string>().starts_with("/files/" + name)) ++count;
        }
        return count;
    }

    // Publishes release `version` as a signed archive and a manifest naming it.
    void publish_release(const std::string& version, const std::string& archive_name = "update.tar.gz") {
        // The trusted comment names the same version as the manifest. The verification-failure
        // test shows that a differing version there makes the install fail.
        const std::string signature = publish_archive(archive_name, release_archive(version), *keys, "timestamp:1\tversion:" + version);
        publish_manifest({{"version", version}, {"url", file_url(archive_name)}, {"signature", signature}});
    }
};
// Out-of-class definitions of the suite's shared pointers; they stay null until SetUpTestSuite
// runs.
HttpsServers* UpdateCheck::servers = nullptr;
TempDir* UpdateCheck::keys_dir = nullptr;
KeyPair* UpdateCheck::keys = nullptr;
KeyPair* UpdateCheck::other_keys = nullptr;

// Every case runs twice. At start-up an outcome without an update must print nothing at all; from
// the menu it must print the expected line, one line only.
TEST_F(UpdateCheck, OutcomesWithoutAnUpdateAreReportedOnlyFromTheMenu) {
    // Has a platforms object, but without a linux-x86_64 entry, so the check fails instead of
    // falling back to top-level fields.
    const std::string platform_less = R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})";
    const struct {
        const char* name;
        std::vector<std::string> endpoints;
        std::string manifest;  // published as latest.json when not empty
        std::string menu_out;
        std::string menu_err;  // the start of the line
    } cases[] = {
        {"204", {file_url("latest.json?status=204")}, "", "[updater] Already on latest version.\n", ""},
        {"unreachable", {unreachable}, "", "",
         "[updater] Update check failed: error sending request for url (https://127.0.0.1/desktop/latest.json): "},
        {"same version", {file_url("latest.json")}, R"({"version":"0.1.1","url":"u","signature":"s"})",
         "[updater] Already on latest version.\n", ""},
        {"same version with v", {file_url("latest.json")}, R"({"version":"v0.1.1","url":"u","signature":"s"})",
         "[updater] Already on latest version.\n", ""},
        {"lower version", {file_url("latest.json")}, R"({"name":"0.1.0","url":"u","signature":"s"})",
         "[updater] Already on latest version.\n", ""},
        {"platforms without ours", {file_url("latest.json")}, platform_less, "",
         "[updater] Update check failed: the platform `linux-x86_64` was not found in the response `platforms` object\n"},
        {"not JSON", {file_url("latest.json")}, "<html>maintenance</html>", "",
         "[updater] Update check failed: error decoding response body: [json.exception.parse_error.101]"},
        {"nested too deep", {file_url("latest.json")},
         R"({"version":"0.2.0","platforms":{"linux-x86_64":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}}",
         "", "[updater] Update check failed: error decoding response body: the JSON nests deeper than 64 levels\n"},
        {"bad pub_date", {file_url("latest.json")}, R"({"version":"0.2.0","pub_date":"2026-02-30T00:00:00Z","url":"u","signature":"s"})",
         "", "[updater] Update check failed: invalid value for `pub_date`: day out of range\n"},
        // The server's text reaches the log line escaped: it can neither end the line nor
        // reach the terminal as a control sequence.
        {"version with control characters", {file_url("latest.json")},
         R"({"version":"0.2.0.\u001b[2J\nX","url":"u","signature":"s"})", "",
         "[updater] Update check failed: invalid value for `version`: unexpected fourth number in version "
         "`0.2.0.\\x1B[2J\\nX`\n"},
        {"no endpoints", {}, "", "", "[updater] Updater unavailable: Updater does not have any endpoints set.\n"},
        {"every endpoint refuses", {file_url("missing.json"), file_url("latest.json?status=503")}, "", "",
         "[updater] Update check failed: Could not fetch a valid release JSON from the remote\n"},
    };
    for (const auto& c : cases) {
        for (const bool user_initiated : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (user_initiated ? " from the menu" : " at start-up"));
            // A fresh app per run, so no updater service or state carries over from the previous
            // case or mode.
            testing::HeadlessApp app;
            // Empties the served folder, so cases that publish nothing do not see the previous
            // case's latest.json.
            fs::remove_all(files());
            fs::create_directories(files());
            if (!c.manifest.empty()) write_file(files() / "latest.json", c.manifest);
            updater::add_service(app.app, settings(c.endpoints));
            const auto [out, err] = run_check(app.app, user_initiated);
            if (user_initiated) {
                EXPECT_EQ(out, c.menu_out);
                // menu_err is only the start of the line, because some messages end in parser
                // text. The second condition requires stderr to be empty exactly when no error is
                // expected.
                EXPECT_TRUE(err.starts_with(c.menu_err) && (c.menu_err.empty() == err.empty())) << err;
                // Exactly one newline, so the message is one line; in the control-character case
                // this shows the escaped \n in the server's version text did not split it.
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.menu_err.empty() ? 0 : 1) << err;
            } else {
                // At start-up even failures such as a refused connection or bad JSON stay silent
                // on both streams.
                EXPECT_EQ(out, "");
                EXPECT_EQ(err, "");
            }
        }
    }
    // No case installs anything, so the 0.1.1 program is still in place after all of them.
    expect_old_program();
}

// The updater walks the endpoints in the given order until one yields a usable manifest. The
// unreachable one fails before reaching the server, missing.json and broken.json fail, and the
// templated one answers with version 0.1.1, so never-asked.json is not requested.
TEST_F(UpdateCheck, EndpointsAreTriedInOrderWithTheirPlaceholdersFilled) {
    // Named as the templated endpoint expands for target linux, arch x86_64 and current version
    // 0.1.1.
    publish_manifest(json{{"version", "0.1.1"}, {"url", "u"}, {"signature", "s"}}, "linux-x86_64-0.1.1.json");
    // Valid JSON without a `version` field, so it counts as a failed endpoint.
    publish_manifest(json{{"notes", "no version"}}, "broken.json");
    // The {{current_version}} placeholder is written percent-encoded (%7B%7B…%7D%7D) and is still
    // filled, as the expected request path linux-x86_64-0.1.1.json shows.
    register_updater({unreachable, file_url("missing.json"), file_url("broken.json"),
                      file_url("{{target}}-{{arch}}-%7B%7Bcurrent_version%7D%7D.json?b={{bundle_type}}"),
                      file_url("never-asked.json")});
    const Output output = run_check(h.app, true);
    EXPECT_EQ(output.out, "[updater] Already on latest version.\n");
    EXPECT_EQ(output.err, "");

    // The unreachable endpoint never reaches this server, so the log holds only the three requests
    // that did.
    std::vector<std::string> asked;
    for (const auto& request : servers->requests()) {
        asked.push_back(request.at("path"));
        // Every manifest request asks for JSON and names the current version in its User-Agent.
        EXPECT_EQ(HttpsServers::header(request, "Accept"), "application/json");
        EXPECT_EQ(HttpsServers::header(request, "User-Agent"), "quillaret-desktop/0.1.1 (updater)");
    }
    const std::vector<std::string> expected = {"/files/missing.json", "/files/broken.json",
                                               "/files/linux-x86_64-0.1.1.json?b=unknown"};
    EXPECT_EQ(asked, expected);

    // A manifest that does not fit is remembered when no later endpoint has one.
    testing::HeadlessApp other;
    // Here broken.json fails on its content and missing.json then fails to fetch. The error
    // reported is the content error from the earlier endpoint, not the later fetch failure.
    updater::add_service(other.app, settings({file_url("broken.json"), file_url("missing.json")}));
    EXPECT_EQ(run_check(other.app, true).err, "[updater] Update check failed: missing field `version`\n");
}

// Covers the signature in a platforms entry (prehashed) and at the top level (legacy form), and a
// download without Content-Length. Each case must download the archive, verify it and leave the
// launcher running 0.2.0.
TEST_F(UpdateCheck, NewerVersionIsDownloadedVerifiedAndInstalledForTheNextLaunch) {
    const std::string archive = release_archive("0.2.0");
    // A file of the user's own in the program folder is not the program's and stays.
    write_file(program.folder / "my notes.txt", "the user's notes");
    const struct {
        const char* name;
        bool legacy;
        bool top_level;
        bool no_length;
    } cases[] = {
        {"prehashed signature in platforms", false, false, false},
        {"legacy signature at the top level", true, true, false},
        {"no Content-Length", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HeadlessApp app;
        // Puts 0.1.1 back, since the previous case installed 0.2.0 into the same folder.
        write_file(program.folder / program.executable, fake_program("0.1.1"), executable);
        // Cleared so each case sees exactly its own two requests.
        servers->clear_requests();
        const std::string signature = publish_archive("quillaret-desktop-0.2.0-linux-x86_64.tar.gz", archive, *keys,
                                                      "timestamp:1\tfile:quillaret-desktop-0.2.0-linux-x86_64.tar.gz\tversion:0.2.0",
                                                      c.legacy);
        // The nolength query makes the server omit Content-Length; the progress lines then report
        // the total as None.
        const std::string url = file_url(std::string("quillaret-desktop-0.2.0-linux-x86_64.tar.gz") + (c.no_length ? "?nolength=1" : ""));
        // The leading "v" is dropped in the reported version: the first line says 0.2.0.
        json manifest = {{"version", "v0.2.0"}, {"notes", "Neu"}, {"pub_date", "2026-12-01T08:00:00+01:00"}};
        if (c.top_level) {
            manifest["url"] = url;
            manifest["signature"] = signature;
        } else {
            // The darwin entry points at an address that is never fetched: only two requests reach
            // the server, so only our platform's entry is used.
            manifest["platforms"] = {{"darwin-x86_64", {{"url", "https://elsewhere.invalid/"}, {"signature", "x"}}},
                                     {"linux-x86_64", {{"url", url}, {"signature", signature}}}};
        }
        publish_manifest(manifest);
        updater::add_service(app.app, settings({file_url("latest.json")}));

        // A start-up check that finds an update prints its progress on stdout, unlike the silent
        // outcomes without an update.
        const Output output = run_check(app.app, false);
        const auto lines = lines_of(output.out);
        EXPECT_EQ(output.err, "");

        // At least the "available" line, one progress line and the "finished" line.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), "[updater] Update 0.2.0 available (current: 0.1.1)");
        EXPECT_EQ(lines.back(), "[updater] Update download finished, installing...");
        std::uint64_t received = 0;
        // Progress lines report the total as Some(size) when Content-Length is known, for example
        // Some(9000), and None when it is not.
        const std::string total = c.no_length ? "None" : "Some(" + std::to_string(archive.size()) + ")";
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
            const std::string& line = lines[i];
            const std::string suffix = " bytes (total: " + total + ")";
            ASSERT_TRUE(line.starts_with("[updater] Downloaded +") && line.ends_with(suffix)) << line;
            // The prefix "[updater] Downloaded +" is 22 characters long. So "[updater] Downloaded
            // +4096 bytes (total: Some(9000))" yields 4096 once the suffix is cut away.
            received += std::stoull(line.substr(22, line.size() - 22 - suffix.size()));
        }
        // The increments add up to the archive size, so no chunk was reported twice or left out.
        EXPECT_EQ(received, archive.size());
        EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.2.0\n") << "the next launch runs the new version";
        EXPECT_EQ(testing::read_file(program.folder / "my notes.txt"), "the user's notes");

        const auto requests = servers->requests();
        // Exactly the manifest request and one archive download; the archive is asked for as
        // application/octet-stream.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(HttpsServers::header(requests[1], "Accept"), "application/octet-stream");
    }
}

// Every case either fails verification or carries an archive whose entries escape the program
// folder. Each one must print the "available" line and one error line, and leave 0.1.1 installed.
TEST_F(UpdateCheck, UpdateThatFailsToVerifyOrInstallIsNeverInstalledAndAlwaysReported) {
    const std::string good = release_archive("0.2.0");
    const std::string comment = "timestamp:1\tversion:0.2.0";
    // An absolute path inside this test's folder, so the absolute-path case can check that nothing
    // was written there.
    const std::string outside = (dir.path() / "outside").string();
    // A valid program entry, so these archives fail only because of their extra escaping entry.
    const auto program_entry = ArchiveEntry::file("quillaret-desktop", fake_program("0.2.0"), 0755);
    const struct {
        const char* name;
        std::string archive;       // what the server sends
        std::string signed_bytes;  // what was signed
        const KeyPair* signer;
        std::string trusted_comment;
        const char* download;  // query of the download request
        bool downloads;        // whether progress and finished lines come
        std::string error;
    } cases[] = {
        {"bad signature", good, good + "x", keys, comment, "", true,
         "the update's signature does not verify: the signature does not match the update's content"},
        {"wrong key", good, good, other_keys, comment, "", true, "the update's signature does not verify: the update is signed with key "},
        {"version mismatch in the trusted comment", good, good, keys, "timestamp:1\tversion:0.3.0", "", true,
         "the signature was made for version 0.3.0, not 0.2.0; the update may have been tampered with"},
        {"download refused", good, good, keys, comment, "?status=404", false, "Download request failed with status: 404 Not Found"},
        {"parent path", make_archive({program_entry, ArchiveEntry::file("../outside", "x")}), "", keys, comment, "", true,
         "the update archive holds a path that leaves its folder: ../outside"},
        {"absolute path", make_archive({program_entry, ArchiveEntry::file(outside, "x")}), "", keys, comment, "", true,
         "the update archive holds an absolute path: " + outside},
        {"outward link", make_archive({program_entry, ArchiveEntry::symlink("lib", "../../..")}), "", keys, comment, "", true,
         "the update archive holds a link that points outside: lib"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HeadlessApp app;
        // An empty signed_bytes means the served archive itself is signed.
        const std::string& signed_bytes = c.signed_bytes.empty() ? c.archive : c.signed_bytes;
        // publish_archive first serves the signed bytes and signs a copy; the next line then
        // replaces the served file.
        const std::string signature = publish_archive("update.tar.gz", signed_bytes, *c.signer, c.trusted_comment);
        // Replacing the served file is what makes the bad-signature case serve `good` while its
        // signature covers good + "x".
        write_file(files() / "update.tar.gz", c.archive);
        publish_manifest({{"version", "0.2.0"}, {"url", file_url(std::string("update.tar.gz") + c.download)}, {"signature", signature}});
        updater::add_service(app.app, settings({file_url("latest.json")}));

        const auto [out, err] = run_check(app.app, false);
        const auto lines = lines_of(out);

        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "[updater] Update 0.2.0 available (current: 0.1.1)");
        // In the download-refused case nothing arrives, so only the "available" line is printed;
        // the other cases print progress lines before failing.
        if (c.downloads) {
            EXPECT_EQ(lines.back(), "[updater] Update download finished, installing...");
            EXPECT_GE(lines.size(), 3u);
        } else {
            EXPECT_EQ(lines.size(), 1u);
        }
        const std::string prefix = "[updater] Update installation failed: ";
        // Messages are matched by prefix because some end in text that varies, such as the key id
        // in the wrong-key case.
        EXPECT_TRUE(err.starts_with(prefix + c.error)) << err;
        EXPECT_TRUE(err.ends_with("\n") && std::count(err.begin(), err.end(), '\n') == 1) << err;
        expect_old_program();
        // The escaping entries must not create a file at the absolute path or at prefix/outside.
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(dir.path() / "prefix" / "outside"));
    }
}

// setup_application adds the updater service and spawns exactly one start-up check when the
// configuration has an updater section. With the section removed it does neither, and in both
// cases it writes no updater line.
TEST_F(UpdateCheck, SetupRegistersTheServiceAndStartsOneQuietCheckOnlyWithUpdaterSettings) {
    // Both environment variables are unset (std::nullopt) for the test, so the built configuration
    // does not depend on them.
    testing::ScopedEnv spike{"QUILLARET_SPIKE_LOCAL", std::nullopt};
    testing::ScopedEnv app_url{"QUILLARET_APP_URL", std::nullopt};
    for (const bool with_updater : {true, false}) {
        SCOPED_TRACE(with_updater ? "with updater settings" : "without");
        testing::HeadlessApp app;
        // The context comes from the embedded pages. Its updater section names
        // deployment::update_manifest as its only endpoint.
        auto context = context::build_application_context(embedded_pages());
        ASSERT_TRUE(context) << context.error();
        if (with_updater) {
            EXPECT_EQ(context->config.plugins.at("updater").at("endpoints"),
                      json::array({std::string(deployment::update_manifest)}));
            // The test never reaches beyond the loopback address.
            context->config.plugins.at("updater")["endpoints"] = json::array({unreachable});
        } else {
            context->config.plugins.erase("updater");
        }
        // The context must be in the app's state before setup_application reads it.
        app.app.state<context::ApplicationContext>() = std::move(*context);

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(setup_application(app.app));
        // Waits for the spawned check to finish, so anything it prints lands in the capture.
        app.backend->join_tasks();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the start-up check is quiet";
        // The start-up check fails on the unreachable endpoint, yet prints no updater line.
        EXPECT_EQ(out.find("[updater]"), std::string::npos);

        EXPECT_EQ(app.backend->tasks_spawned(), with_updater ? 1u : 0u);
        const auto updater = updater::updater_for(app.app);
        ASSERT_EQ(updater.has_value(), with_updater);
        if (with_updater) {
            EXPECT_EQ(updater->settings().current_version, "0.1.1");
            EXPECT_EQ(updater->settings().endpoints, std::vector<std::string>{unreachable});
            // The program folder is found once, at start: the running program's.
            ASSERT_TRUE(updater->settings().program) << updater->settings().program.error().message;
            // /proc/self/exe is the running test binary; canonical resolves links, so the folder
            // compares equal to the one the updater found.
            const fs::path self = fs::canonical("/proc/self/exe");
            EXPECT_EQ(updater->settings().program->folder, self.parent_path());
            EXPECT_EQ(updater->settings().program->executable, self.filename().string());
        } else {
            EXPECT_EQ(updater.error().message, "the updater service is not registered");
        }
    }
}

// The installing user may read the program folder but not write it. The updater must report this
// before downloading and leave the old program in place.
TEST_F(UpdateCheck, ProgramFolderTheUserCannotWriteIsReportedAndLeftToThePackageManager) {
    const std::string signature = publish_archive("update.tar.gz", release_archive("0.2.0"), *keys, "version:0.2.0");
    publish_manifest({{"version", "0.2.0"}, {"url", file_url("update.tar.gz")}, {"signature", signature}});
    // The check runs as another user, who may read the program folder but not write it.
    fs::permissions(dir.path(), executable);
    const fs::path ca = dir.path() / "ca.pem";
    fs::copy_file(servers->ca_file(), ca);
    // The child may run as "nobody", so the CA copy is made readable by group and others.
    fs::permissions(ca, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read | fs::perms::group_read);
    // Without root, removing the owner's write bit makes the folder unwritable for this user. As
    // root, the child switches to "nobody" instead, who does not own the folder.
    if (::geteuid() != 0) fs::permissions(program.folder, fs::perms::owner_write, fs::perm_options::remove);
    const fs::path out = dir.path() / "stdout";
    const fs::path err = dir.path() / "stderr";
    updater::Settings s = settings({file_url("latest.json")});
    s.ca_file = ca;

    // The check runs in a child process, so switching users does not affect the test process. Its
    // output goes to files because the parent cannot capture another process's streams.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit code 2 means redirecting the streams failed and 3 means switching to "nobody"
        // failed; the parent accepts only 0.
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(2);
        const passwd* nobody = ::getpwnam("nobody");
        // The group is set before the user, because after setuid to an unprivileged user the
        // process may no longer change its group.
        if (::geteuid() == 0 && (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) {
            ::_exit(3);
        }
        {
            // The app lives in an inner scope so its destructor runs: _exit below skips
            // destructors and exit handlers.
            testing::HeadlessApp app;
            updater::add_service(app.app, s);
            check_for_updates(app.app, false);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Write permission is restored before the assertions, so the temporary folder can still be
    // removed if one of them fails.
    fs::permissions(program.folder, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Known before the download: nothing is fetched.
    EXPECT_EQ(testing::read_file(out), "[updater] Update 0.2.0 available (current: 0.1.1)\n");
    // The program folder is checked before the download, so the archive is never requested.
    EXPECT_EQ(downloads_of("update.tar.gz"), 0u);
    EXPECT_EQ(testing::read_file(err),
              "[updater] Update installation failed: the program folder " + program.folder.string() +
                  " cannot be replaced by this user; update quillaret desktop through the system's package manager\n");
    expect_old_program();
}

// A program folder without quillaret-desktop.files must be refused before downloading, from the
// menu and at start-up alike. Nothing in or beside that folder may change.
TEST_F(UpdateCheck, ProgramOutsideAnInstalledProgramFolderInstallsAndDeletesNothing) {
    publish_release("0.2.0");
    const struct {
        const char* name;
        fs::path folder;
        // Files of other programs or of the user beside the program; the updater must not delete
        // or change them.
        std::vector<std::pair<std::string, std::string>> files;  // beside the program
    } cases[] = {
        {"copied into a folder of the user's own", dir.path() / "home" / "Programme",
         {{"Rechnungen.pdf", "%PDF-1.7"}, {"notes/todo.txt", "the user's notes"}}},
        {"run from the build tree", dir.path() / "build" / "src",
         {{"CMakeFiles/quillaret-desktop.dir/main.cpp.o", "object"}, {"cmake_install.cmake", "# rules"}}},
        {"copied into a shared bin folder", dir.path() / "usr" / "local" / "bin",
         {{"other-tool", "#!/bin/sh\n"}, {"quillaret-desktop.files.bak", "# quillaret-desktop program files\nquillaret-desktop\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        servers->clear_requests();
        // Written fresh for each case in a folder of its own under the test's folder.
        write_file(c.folder / "quillaret-desktop", fake_program("0.1.1"), executable);
        for (const auto& [name, content] : c.files) write_file(c.folder / name, content);
        std::map<std::string, std::string> before;
        // Snapshots the program folder's parent recursively: each regular file maps to its
        // content, anything else to "dir". Files created or removed beside the program folder
        // therefore show up too.
        for (const auto& entry : fs::recursive_directory_iterator(c.folder.parent_path())) {
            before[entry.path().string()] = entry.is_regular_file() ? testing::read_file(entry.path()) : "dir";
        }
        testing::HeadlessApp app;
        updater::Settings s = settings({file_url("latest.json")});
        // Overrides the fixture's program location with this case's folder; the fixture's own
        // program stays as SetUp left it.
        s.program = updater::ProgramLocation{c.folder, "quillaret-desktop"};
        updater::add_service(app.app, s);

        // Unlike outcomes without an update, this failure is reported on stderr at start-up as
        // well.
        for (const bool user_initiated : {false, true}) {
            const auto [out, err] = run_check(app.app, user_initiated);
            EXPECT_EQ(out, "[updater] Update 0.2.0 available (current: 0.1.1)\n");
            EXPECT_EQ(err, "[updater] Update installation failed: " + c.folder.string() +
                               " is not an installed program folder (it holds no list of the program's files, "
                               "quillaret-desktop.files); nothing was installed or removed there\n");
        }
        std::map<std::string, std::string> after;
        for (const auto& entry : fs::recursive_directory_iterator(c.folder.parent_path())) {
            after[entry.path().string()] = entry.is_regular_file() ? testing::read_file(entry.path()) : "dir";
        }
        EXPECT_EQ(after, before) << "nothing installed, nothing deleted, nothing left beside it";
        // The refusal comes before the download, so the archive is never requested.
        EXPECT_EQ(downloads_of("update.tar.gz"), 0u) << "nothing is downloaded that cannot be installed";
    }
    // The fixture's own program under prefix/lib was never the target, so it still runs 0.1.1.
    expect_old_program();
}

// After an install, later checks in the same process still report 0.1.1 as current. They say the
// update waits for the next start instead of downloading it again; a still newer release is still
// installed.
TEST_F(UpdateCheck, LaterCheckAfterAnInstallSaysSoWithoutDownloadingAgain) {
    publish_release("0.2.0");
    register_updater();
    // A start-up check installs 0.2.0 with a single download.
    const Output first = run_check(h.app, false);
    ASSERT_EQ(first.err, "");
    ASSERT_EQ(run_program(launcher), "quillaret-desktop 0.2.0\n");
    ASSERT_EQ(downloads_of("update.tar.gz"), 1u);

    // The process goes on with 0.1.1; the update is in place for the next start.
    for (const bool user_initiated : {true, false}) {
        const Output again = run_check(h.app, user_initiated);
        EXPECT_EQ(again.out, "[updater] Update 0.2.0 available (current: 0.1.1)\n"
                             "[updater] Update 0.2.0 is already installed; it takes effect at the next start.\n");
        EXPECT_EQ(again.err, "");
    }
    EXPECT_EQ(downloads_of("update.tar.gz"), 1u) << "the installed update is not downloaded again";
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.2.0\n");

    // A still newer release published later in the run is installed over it.
    publish_release("0.3.0", "update-0.3.0.tar.gz");
    const Output newer = run_check(h.app, true);
    EXPECT_EQ(newer.err, "");
    // The current version stays 0.1.1 because it comes from the settings, not from what is
    // installed.
    EXPECT_TRUE(newer.out.starts_with("[updater] Update 0.3.0 available (current: 0.1.1)\n")) << newer.out;
    EXPECT_TRUE(newer.out.ends_with("[updater] Update download finished, installing...\n")) << newer.out;
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.3.0\n");
    EXPECT_EQ(run_check(h.app, true).out, "[updater] Update 0.3.0 available (current: 0.1.1)\n"
                                          "[updater] Update 0.3.0 is already installed; it takes effect at the next start.\n");
}

// A menu check that starts while an installation is downloading must report that and install
// nothing; the first installation still completes.
TEST_F(UpdateCheck, CheckThatOverlapsARunningInstallationSaysSo) {
    publish_release("0.2.0");
    register_updater();
    auto updater = updater::updater_for(h.app);
    ASSERT_TRUE(updater);
    // `found` holds a successful check result that contains an update, so **found reaches the
    // update itself.
    auto found = updater->check();
    ASSERT_TRUE(found && *found);

    // While the first installation downloads, a check from the menu runs to its end.
    std::optional<Output> overlapping;
    // The progress callback runs during the download; the last callback is an empty completion
    // handler.
    const auto installed = updater->download_and_install(
        **found,
        [&](std::size_t, std::optional<std::uint64_t>) {
            // Runs the overlapping check only on the first progress call; later calls see
            // `overlapping` set and skip it.
            if (!overlapping) overlapping = run_check(h.app, true);
        },
        [] {});
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->outcome, updater::Installation::Outcome::installed);
    ASSERT_TRUE(overlapping);
    EXPECT_EQ(overlapping->out, "[updater] Update 0.2.0 available (current: 0.1.1)\n"
                                "[updater] An update is already being installed; this check installs nothing.\n");
    EXPECT_EQ(overlapping->err, "");
    // The overlapping check downloaded nothing: there is only the installation's own request.
    EXPECT_EQ(downloads_of("update.tar.gz"), 1u);
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.2.0\n");
}

// A download address that is not https is refused before any archive request, whether written as
// http, as upper-case HTTP, or reached through an https redirect.
TEST_F(UpdateCheck, DownloadAddressThatIsNotHttpsIsRefusedBeforeAnythingIsFetched) {
    const std::string signature = publish_archive("update.tar.gz", release_archive("0.2.0"), *keys, "version:0.2.0");
    // Points at the same test server and file, so only the scheme differs from a working address.
    const std::string http_address = "http://127.0.0.1:" + std::to_string(servers->port()) + "/files/update.tar.gz";
    std::string encoded;
    for (const char ch : http_address) encoded += ch == ':' ? std::string("%3A") : ch == '/' ? std::string("%2F") : std::string(1, ch);
    const struct {
        const char* name;
        std::string url;
        std::string error;
    } cases[] = {
        {"http", http_address, "the update's download address is not https: http://127.0.0.1/files/update.tar.gz"},
        {"upper-case HTTP", "HTTP://127.0.0.1:" + std::to_string(servers->port()) + "/files/update.tar.gz",
         "the update's download address is not https: http://127.0.0.1/files/update.tar.gz"},
        {"https redirecting to http", servers->url("/moved?status=302&location=" + encoded),
         "error following redirect for url (https://127.0.0.1/moved?<redacted>): redirect to an address that is not https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        servers->clear_requests();
        testing::HeadlessApp app;
        publish_manifest({{"version", "0.2.0"}, {"url", c.url}, {"signature", signature}});
        updater::add_service(app.app, settings({file_url("latest.json")}));
        const auto [out, err] = run_check(app.app, false);
        // No progress line appears, because the download never started.
        EXPECT_EQ(out, "[updater] Update 0.2.0 available (current: 0.1.1)\n") << "no progress line: nothing was received";
        EXPECT_EQ(err, "[updater] Update installation failed: " + c.error + "\n");
        // The redirect case requests /moved, not the archive, so the archive's count stays zero in
        // every case.
        EXPECT_EQ(downloads_of("update.tar.gz"), 0u);
        expect_old_program();
    }
}

// An updater section whose endpoints are given but whose pubkey is absent makes setup_application
// fail at the updater step. No check is spawned and the main window is not created.
TEST(UpdaterSetup, MalformedUpdaterSettingsFailTheSetup) {
    testing::ScopedEnv spike{"QUILLARET_SPIKE_LOCAL", std::nullopt};
    testing::ScopedEnv app_url{"QUILLARET_APP_URL", std::nullopt};
    testing::HeadlessApp app;
    auto context = context::build_application_context(embedded_pages());
    ASSERT_TRUE(context) << context.error();
    // Replaces the whole section, so the embedded pubkey is gone as well.
    context->config.plugins.at("updater") = json{{"endpoints", json::array({unreachable})}};
    app.app.state<context::ApplicationContext>() = std::move(*context);

    const auto result = setup_application(app.app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the updater's `pubkey` is missing or not a text");
    EXPECT_EQ(app.backend->tasks_spawned(), 0u);
    // The main window appears only if setup gets past the updater step.
    EXPECT_FALSE(app.backend->has_window("main")) << "nothing after the updater step ran";
}

// settings_from_config reads endpoints and pubkey from the updater section and takes the current
// version from its second argument. Unknown keys such as "windows" are ignored.
TEST(UpdaterSettings, ComeFromTheUpdaterSection) {
    const auto read = updater::settings_from_config(
        json::parse(R"({"endpoints":["https://a.example/x.json","https://b.example/y.json"],"pubkey":"cGs=","windows":{}})"), "0.1.1");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->endpoints, (std::vector<std::string>{"https://a.example/x.json", "https://b.example/y.json"}));
    EXPECT_EQ(read->pubkey, "cGs=");
    EXPECT_EQ(read->current_version, "0.1.1");
    // A section with only a pubkey is accepted and gives an empty endpoint list.
    EXPECT_TRUE(updater::settings_from_config(json::parse(R"({"pubkey":"cGs="})"), "0.1.1")->endpoints.empty());

    const struct {
        const char* section;
        const char* error;
    } bad[] = {
        {R"([])", "the updater settings are not an object"},
        {R"({"endpoints":"https://a.example","pubkey":"k"})", "the updater's `endpoints` are not a list"},
        {R"({"endpoints":[1],"pubkey":"k"})", "an updater endpoint is not a text"},
        {R"({"endpoints":[]})", "the updater's `pubkey` is missing or not a text"},
    };
    // Each malformed section is rejected with its own message: a non-object, endpoints that are
    // not a list, an endpoint that is not text, or no pubkey.
    for (const auto& c : bad) {
        const auto result = updater::settings_from_config(json::parse(c.section), "0.1.1");
        ASSERT_FALSE(result) << c.section;
        EXPECT_EQ(result.error().message, c.error);
    }
}

}  // namespace
}  // namespace quillaret::shell
