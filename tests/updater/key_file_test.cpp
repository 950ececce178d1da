// The update signer's public-key file as the configure step reads it: a file exactly as the
// minisign tool writes it configures a build whose key verifies the tool's signatures; any
// comment line is accepted; a file that is not a minisign public key stops the configure step.
#include <gtest/gtest.h>

#include <regex>

#include "platform/semver.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/updater.hpp"
#include "support.hpp"

namespace quillaret::updater {
namespace {

namespace fs = std::filesystem;
using testing::KeyPair;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// Both values come from compile definitions: the checkout whose CMake scripts are run, and the
// cmake binary the tests shell out to.
const std::string source_dir = QUILLARET_TEST_SOURCE_DIR;
const std::string cmake = QUILLARET_TEST_CMAKE;

// Whitespace runs as one space: CMake wraps its error messages.
std::string flattened(const std::string& text) {
    // Leading blanks are dropped and every later run becomes one space, so "a\n  b" becomes "a b";
    // a single trailing space can remain.
    std::string out;
    for (const char ch : text) {
        const bool blank = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out.push_back(blank ? ' ' : ch);
    }
    return out;
}

// std::getline keeps any '\r', counts a last line that has no line feed, and adds no empty line
// after a final line feed, so "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Parsed once into a function-local static; the dereference takes it that "0.2.0" parses.
const platform::Version& release_version() {
    static const platform::Version version = *platform::parse_version("0.2.0");
    return version;
}

class KeyFile : public ::testing::Test {
protected:
    TempDir dir;
    // Members initialise in declaration order, so dir exists before the key pair is generated in
    // it; moving dir below keys or archive would use it before construction.
    KeyPair keys = KeyPair::generate(dir.path(), "deployment");
    fs::path archive = dir.path() / "update.tar.gz";
    std::string content = std::string(50'000, 'a') + "release";
    std::string signature;

    void SetUp() override {
        write_file(archive, content);
        // The trusted comment names version 0.2.0, the same version release_version gives to every
        // verify_archive call below.
        signature = base64::encode(keys.sign(archive, "timestamp:1\tversion:0.2.0"));
    }

    // The key id in 16 digits, from the key line: the tool's own comment leaves out leading zeros.
    std::string key_id() const {
        // The second line of the tool's public file is the key line; its first line is the
        // comment.
        const auto key = minisign::parse_public_key(lines_of(keys.public_text()).at(1));
        EXPECT_TRUE(key) << key.error();
        // On a parse failure the EXPECT records a non-fatal failure and an empty id is returned,
        // so expected_text still builds a string.
        return key ? minisign::key_id_text(key->key_id) : std::string();
    }

    // What the program embeds for this key: a comment of 56 characters ending with the key id,
    // and the tool's key line.
    std::string expected_text() const {
        const auto lines = lines_of(keys.public_text());
        EXPECT_EQ(lines.size(), 2u);
        // The fixed prefix is 40 characters and the id 16, which makes the 56-character comment;
        // with the 56-character key line and two line feeds the whole text is 114 bytes.
        return "untrusted comment: minisign public key: " + key_id() + "\n" + lines.at(1) + "\n";
    }

    struct Run {
        // Stays -1 only if the command is never run.
        int status = -1;
        std::string output;  // standard output and error
        std::string text;    // what the key step made
    };

    // The key step of the configure step alone, as a script.
    Run key_step(const fs::path& file) {
        const fs::path out = dir.path() / "key.txt";
        const fs::path log = dir.path() / "key.log";
        // A stale key.txt from an earlier call would otherwise be read as this run's output, even
        // when this run fails.
        fs::remove(out);
        Run run;
        // Runs cmake in script mode on UpdaterKey.cmake alone, passing the key file and the output
        // path as -D variables; stdout and stderr both go to the log.
        run.status = run_command(shell_quote(cmake) + " -DQUILLARET_UPDATER_PUBKEY_FILE=" + shell_quote(file.string()) +
                                 " -DOUTPUT=" + shell_quote(out.string()) + " -P " +
                                 shell_quote(source_dir + "/cmake/UpdaterKey.cmake") + " >" +
                                 shell_quote(log.string()) + " 2>&1");
        run.output = read_file(log);
        if (fs::exists(out)) run.text = read_file(out);
        return run;
    }

    // The whole configure step of the program with `file` as the updater key, the tests and
    // benchmarks left out.
    Run configure(const fs::path& file, const std::string& name) {
        // Each name gets its own build directory, so a later configure does not reuse the cache of
        // an earlier one.
        const fs::path build = dir.path() / name;
        const fs::path log = dir.path() / (name + ".log");
        Run run;
        run.status = run_command(shell_quote(cmake) + " -S " + shell_quote(source_dir) + " -B " + shell_quote(build.string()) +
                                 " -G Ninja -DQUILLARET_BUILD_GTK=OFF -DQUILLARET_BUILD_TESTS=OFF -DQUILLARET_BUILD_BENCH=OFF"
                                 " -DQUILLARET_UPDATER_PUBKEY_FILE=" + shell_quote(file.string()) + " >" +
                                 shell_quote(log.string()) + " 2>&1");
        run.output = read_file(log);
        const std::string header = read_file(build / "generated" / "quillaret" / "deployment.hpp");
        std::smatch match;
        if (std::regex_search(header, match, std::regex(R"re(updater_pubkey_file = "([^"]*)";)re"))) {
            // The header holds the key text as a C string literal with \n escapes; turning them
            // back into line feeds lets it compare byte for byte with expected_text. If the
            // pattern is not found, text stays empty.
            run.text = std::regex_replace(match[1].str(), std::regex(R"(\\n)"), "\n");
        }
        return run;
    }

    void expect_verifies(const std::string& key_text) {
        // verify_archive takes the key text base64-encoded, as the program embeds it.
        const auto verified = verify_archive(content, base64::encode(key_text), signature, release_version());
        EXPECT_TRUE(verified) << verified.error().message;
        auto altered = content;
        // Changing only the last byte ('e' of "release" to 'X') must be enough to fail
        // verification.
        altered.back() = 'X';
        EXPECT_FALSE(verify_archive(altered, base64::encode(key_text), signature, release_version()));
    }
};

TEST_F(KeyFile, FileAsTheMinisignToolWritesItConfiguresABuildThatVerifiesItsSignatures) {
    const std::string tool_file = keys.public_text();
    ASSERT_TRUE(tool_file.starts_with("untrusted comment: minisign public key")) << tool_file;

    const Run configured = configure(keys.public_file, "build");
    ASSERT_EQ(configured.status, 0) << configured.output;
    EXPECT_EQ(configured.text, expected_text());
    // 114 = 56 (comment) + 1 + 56 (key line) + 1.
    EXPECT_EQ(configured.text.size(), 114u);
    expect_verifies(configured.text);
    // Another signer's signature does not verify under the configured key.
    const KeyPair other = KeyPair::generate(dir.path(), "other");
    // The other signer signs the very same archive, so only the key differs.
    const std::string foreign = base64::encode(other.sign(archive, "version:0.2.0"));
    EXPECT_FALSE(verify_archive(content, base64::encode(configured.text), foreign, release_version()));

    // A file that is not a minisign key stops the configure step, saying why.
    const fs::path bad = dir.path() / "bad.pub";
    // Only the key line is written, which makes the one-line file the error message below counts.
    write_file(bad, lines_of(tool_file).at(1) + "\n");
    const Run refused = configure(bad, "build-bad");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(flattened(refused.output).find("QUILLARET_UPDATER_PUBKEY_FILE (" + bad.string() +
                                             ") is not a minisign public-key file: it has 1 lines instead of two, "
                                             "a comment line and the key line"),
              std::string::npos)
        << refused.output;
    // The failed configure leaves no header with the key, so the regex finds nothing.
    EXPECT_TRUE(refused.text.empty());
}

TEST_F(KeyFile, AnyCommentLineIsAcceptedAndTheKeyLineDecides) {
    const auto lines = lines_of(keys.public_text());
    const std::string& comment = lines.at(0);
    const std::string& key = lines.at(1);
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"as the tool writes it", keys.public_text()},
        {"the older tool's comment", "untrusted comment: minisign public key: " + key_id() + "\n" + key + "\n"},
        {"free text with quotes, backslashes and semicolons", "Schlüssel \"für\" 2027; [release] \\n ${x}\n" + key + "\n"},
        {"a comment naming another key id", "untrusted comment: minisign public key 0000000000000000\n" + key + "\n"},
        {"Windows line ends", comment + "\r\n" + key + "\r\n"},
        {"no final line feed", comment + "\n" + key},
        {"blank lines after the key and blanks around it", comment + "\n " + key + "\t\n\n\n"},
    };
    // Every case rewrites the same file, and key_step removes the previous output first, so no
    // case sees another's result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "variant.pub";
        write_file(file, c.file);
        const Run made = key_step(file);
        ASSERT_EQ(made.status, 0) << made.output;
        EXPECT_EQ(made.text, expected_text());
        expect_verifies(made.text);
    }
    // The program's own reading of a key file takes any comment line as well.
    expect_verifies("a comment of the deployer's own\n" + key + "\n");
}

TEST_F(KeyFile, FileThatIsNotAMinisignPublicKeyStopsTheConfigureStep) {
    const auto lines = lines_of(keys.public_text());
    const std::string& comment = lines.at(0);
    const std::string& key = lines.at(1);
    // 2 + 40 = 42 bytes, which encode to exactly 56 base64 characters with no padding: a
    // well-formed key line whose algorithm tag is "Ex", not "Ed".
    const std::string not_ed = base64::encode("Ex" + std::string(40, 'k'));
    const std::string not_key = "is not a minisign public-key file: ";
    const struct {
        const char* name;
        std::optional<std::string> file;  // none: no file at all
        std::string reason;
    } cases[] = {
        {"no file", std::nullopt, "does not exist: name the minisign public-key file of the update signer"},
        {"empty", "", not_key + "it has 0 lines instead of two, a comment line and the key line"},
        {"the key line alone", key + "\n", not_key + "it has 1 lines instead of two, a comment line and the key line"},
        {"a third line", comment + "\n" + key + "\nmore\n", not_key + "it has 3 lines instead of two, a comment line and the key line"},
        {"the secret key file", read_file(keys.secret_file), not_key + "its key line is not the base64 of 42 bytes (56 characters)"},
        {"a short key line", comment + "\n" + key.substr(0, 52) + "\n", not_key + "its key line is not the base64 of 42 bytes (56 characters)"},
        {"padding", comment + "\n" + key.substr(0, 55) + "=\n", not_key + "its key line is not the base64 of 42 bytes (56 characters)"},
        {"a character outside base64", comment + "\n" + key.substr(0, 20) + "-" + key.substr(21) + "\n",
         not_key + "its key line is not the base64 of 42 bytes (56 characters)"},
        {"another algorithm", comment + "\n" + not_ed + "\n",
         not_key + "its key is not an Ed25519 key (the key line does not begin with the algorithm \"Ed\")"},
        {"a control character in the comment", "untrusted\x01 comment\n" + key + "\n", not_key + "its comment line holds a control character"},
        {"a NUL byte in the comment", std::string("untrusted\0comment\n", 18) + key + "\n", not_key + "its comment line holds a control character"},
        {"larger than a key file can be", comment + std::string(5000, 'x') + "\n" + key + "\n", not_key + "it is larger than 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "refused.pub";
        // Removing the file first means the "no file" case really finds no file left by an earlier
        // case.
        fs::remove(file);
        if (c.file) write_file(file, *c.file);
        const Run made = key_step(file);
        EXPECT_NE(made.status, 0);
        EXPECT_TRUE(made.text.empty());
        // Every reason follows the variable name and the quoted path; flattening undoes CMake's
        // line wrapping before the search.
        EXPECT_NE(flattened(made.output).find("QUILLARET_UPDATER_PUBKEY_FILE (" + file.string() + ") " + c.reason), std::string::npos)
            << made.output;
    }
}

}  // namespace
}  // namespace quillaret::updater
