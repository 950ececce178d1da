/*
 * Tests minisign signature checking against keys and signatures made by the minisign tool in a
 * temporary folder. It covers parsing of signature and public-key files, verification of content,
 * key id and trusted comment, and the exact error for each malformed input. It also covers the
 * updater's verify_archive, which additionally requires a signed version to match the manifest's.
 * Helpers decode or replace one line of a signature file, so a single field can be damaged while
 * the rest stays valid. Each MinisignTest gets two fresh key pairs and writes a file of 100,007
 * bytes before it runs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/updater/minisign.hpp"
#include "platform/updater/updater.hpp"
#include "support.hpp"

namespace quillaret::minisign {
namespace {

using testing::KeyPair;
using testing::TempDir;
using testing::write_file;

// The second line of a signature or key file, decoded.
std::string decoded_line(const std::string& text, std::size_t index) {
    std::istringstream in(text);
    std::string line;
    for (std::size_t i = 0; i <= index; ++i) std::getline(in, line);
    std::string bytes;
    EXPECT_FALSE(base64::decode(line, bytes));
    return bytes;
}

std::string replace_line(const std::string& text, std::size_t index, const std::string& replacement) {
    std::istringstream in(text);
    std::string line;
    std::string out;
    // Every line, replaced or not, is written back with a trailing newline, so a text whose last
    // line lacked one gains it.
    for (std::size_t i = 0; std::getline(in, line); ++i) out += (i == index ? replacement : line) + "\n";
    return out;
}

class MinisignTest : public ::testing::Test {
protected:
    TempDir dir;
    // Two independent key pairs, so a test can sign with one key and verify against the other.
    KeyPair keys = KeyPair::generate(dir.path(), "signer");
    KeyPair other = KeyPair::generate(dir.path(), "other");
    // Over 100,000 bytes, so both prehashed and legacy signing cover a large input; byte 500,
    // flipped below, lies well inside it.
    std::string content = std::string(100'000, 'q') + "archive";
    std::filesystem::path file = dir.path() / "update.tar.gz";

    void SetUp() override { write_file(file, content); }

    PublicKey key(const KeyPair& pair) {
        auto parsed = parse_public_key(pair.public_text());
        EXPECT_TRUE(parsed) << parsed.error();
        // A parse failure is recorded and an empty PublicKey returned, so the test still reaches
        // its own checks.
        return parsed.value_or(PublicKey{});
    }
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerifyAndGuardTheContent) {
    // The tool signs a hash of the file by default and the file itself with -l. parse_signature
    // reports which through prehashed, and both kinds must verify and refuse in the same way.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const auto signature = parse_signature(keys.sign(file, "timestamp:1\tversion:2.0.0", legacy));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(signature->prehashed, !legacy);

        const auto comment = verify(content, key(keys), *signature);
        ASSERT_TRUE(comment) << comment.error();
        EXPECT_EQ(*comment, "timestamp:1\tversion:2.0.0");

        std::string altered = content;
        // Flipping the lowest bit of one byte, or appending one byte as below, must each break
        // verification.
        altered[500] ^= 1;
        const auto refused = verify(altered, key(keys), *signature);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "the signature does not match the update's content");
        EXPECT_FALSE(verify(content + "x", key(keys), *signature));
    }
}

TEST_F(MinisignTest, KeyIdIsReadAsMinisignPrintsIt) {
    const std::string text = keys.public_text();
    // The tool's comment line ends with the id as it prints it, which leaves out leading zeros.
    const std::string first_line = text.substr(0, text.find('\n'));
    // The id is the last space-separated word of the key file's first line.
    const std::string id = first_line.substr(first_line.rfind(' ') + 1);
    std::string ours = key_id_text(key(keys).key_id);
    ASSERT_EQ(ours.size(), 16u);
    // Strips leading zeros but keeps at least one character. For 00000000000000ab, the first
    // non-zero is at 14, leaving ab. An all-zero id gives npos, capped at 15, leaving 0.
    ours.erase(0, std::min(ours.find_first_not_of('0'), ours.size() - 1));
    EXPECT_EQ(ours, id);
}

TEST_F(MinisignTest, SignatureOfAnotherKeyIsRefusedByItsKeyId) {
    const auto signature = parse_signature(other.sign(file, "version:2.0.0"));
    ASSERT_TRUE(signature);
    // The key ids differ, so verify refuses before checking the signature itself and names both
    // ids in key_id_text form.
    const auto refused = verify(content, key(keys), *signature);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the update is signed with key " + key_id_text(key(other).key_id) +
                                   ", not with the configured key " + key_id_text(key(keys).key_id));
}

TEST_F(MinisignTest, SignatureOfAnotherKeyCarryingOurKeyIdDoesNotVerify) {
    auto signature = parse_signature(other.sign(file, "version:2.0.0"));
    ASSERT_TRUE(signature);
    // Forcing our key id gets past the id check, which leaves the Ed25519 check itself to refuse a
    // signature made by the other key.
    signature->key_id = key(keys).key_id;
    const auto refused = verify(content, key(keys), *signature);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the signature does not match the update's content");
}

TEST_F(MinisignTest, AlteredTrustedCommentIsRefused) {
    const std::string text = keys.sign(file, "timestamp:1\tversion:2.0.0");
    const auto signature = parse_signature(replace_line(text, 2, "trusted comment: timestamp:1\tversion:9.0.0"));
    ASSERT_TRUE(signature);
    const auto refused = verify(content, key(keys), *signature);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the signature's trusted comment has been altered");
}

TEST_F(MinisignTest, MalformedSignaturesAndKeysAreRefused) {
    const std::string good = keys.sign(file, "version:1.0.0");
    std::string foreign_tag = decoded_line(good, 1);
    // The decoded signature line is expected to hold 74 bytes, and changing byte 1 alone is enough
    // for it to be read as another algorithm.
    foreign_tag[1] = 'x';
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } signatures[] = {
        {"empty", "", "the signature is not a minisign signature"},
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1),
         "the signature is not a minisign signature"},
        {"no trusted comment prefix", replace_line(good, 2, "comment: version:1.0.0"),
         "the signature is not a minisign signature"},
        {"signature not base64", replace_line(good, 1, "RW!!"), "invalid base64 in the signature: Invalid symbol 33, offset 2."},
        {"signature too short", replace_line(good, 1, "RWQAAAAA"), "the signature has 6 bytes instead of 74"},
        {"another algorithm", replace_line(good, 1, base64::encode(foreign_tag)),
         "the signature uses an algorithm other than Ed25519"},
        {"global signature cut", replace_line(good, 3, "AAAA"), "the global signature has 3 bytes instead of 64"},
        {"huge", std::string(1 << 20, 'A'), "the signature is too long"},
    };
    // Worked sizes: RWQAAAAA is 8 base64 characters, or 6 bytes, and AAAA is 4 characters, or 3
    // bytes. Cutting good just after the newline that ends its second-to-last line drops the last
    // line. The megabyte of A's is refused for its length before any other check.
    for (const auto& c : signatures) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_signature(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
    ASSERT_TRUE(parse_signature(good));

    const std::string pub = keys.public_text();
    // 56 characters is the base64 length of a 42-byte key (42 / 3 × 4), so this is the key line
    // alone, without its comment or newline.
    const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
    std::string foreign_key = decoded_line(pub, 1);
    // Changing byte 0 of the decoded key is expected to make it read as a non-Ed25519 key.
    foreign_key[0] = 'X';
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } keys_table[] = {
        {"three lines", pub + "more\n", "the public key is not a minisign public key"},
        {"not base64", "untrusted comment: x\n%%%%\n", "invalid base64 in the public key: Invalid symbol 37, offset 0."},
        {"short", "untrusted comment: x\nRWQA\n", "the public key has 3 bytes instead of 42"},
        {"another algorithm", "untrusted comment: x\n" + base64::encode(foreign_key) + "\n",
         "the public key is not an Ed25519 minisign key"},
    };
    for (const auto& c : keys_table) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_public_key(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
    EXPECT_TRUE(parse_public_key(key_line)) << "the key line alone is a key";
}

TEST_F(MinisignTest, ArchiveVerifiesOnlyForTheVersionItsTrustedCommentNames) {
    // The manifest's version with its leading v dropped: 0.2.0.
    const auto manifest_version = *updater::parse_release_version("v0.2.0");
    const struct {
        const char* comment;
        bool accepted;
    } cases[] = {
        {"timestamp:1\tfile:update.tar.gz", true},
        {"timestamp:1\tversion:0.2.0", true},
        {"version:vv0.2.0\ttimestamp:1", true},
        {"version:0.2.0+build.5", false},
        {"timestamp:1\tversion:0.3.0", false},
        {"timestamp:1\tversion:0.2", false},
        {"timestamp:1\tversion:", false},
    };
    // verify_archive takes the key and the signature as base64 of their files' text. A comment
    // with no version field is accepted. A comment with a version must name exactly the manifest's
    // version once leading v's are dropped, so build metadata fails even though precedence would
    // tie, and so do a two-part or empty version.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        const std::string signature = base64::encode(keys.sign(file, c.comment));
        const auto verified = updater::verify_archive(content, keys.public_base64(), signature, manifest_version);
        EXPECT_EQ(verified.has_value(), c.accepted) << (verified ? "" : verified.error().message);
        if (!c.accepted && !verified) {
            EXPECT_TRUE(verified.error().message.ends_with("; the update may have been tampered with"));
        }
    }
    const std::string signature = base64::encode(keys.sign(file, "version:0.2.0"));
    // A key that is not base64 fails before the signature is looked at. Base64 of text that is not
    // a signature wraps the parser's error in the updater's own message, and an empty signature is
    // refused as well.
    const auto bad_key = updater::verify_archive(content, "not base64!", signature, manifest_version);
    ASSERT_FALSE(bad_key);
    EXPECT_TRUE(bad_key.error().message.starts_with("the configured public key is not base64: "));
    const auto garbage = updater::verify_archive(content, keys.public_base64(), base64::encode("junk"), manifest_version);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message, "the update's signature is invalid: the signature is not a minisign signature");
    EXPECT_FALSE(updater::verify_archive(content, keys.public_base64(), "", manifest_version)) << "no signature";
}

TEST(TrustedCommentVersion, IsTheTabSeparatedVersionField) {
    const struct {
        const char* comment;
        std::optional<std::string> version;
    } cases[] = {
        {"timestamp:1\tfile:a.tar.gz\tversion:1.2.3", "1.2.3"},
        {"version:v2.0.0", "v2.0.0"},
        {"version:1.0.0\ttimestamp:1", "1.0.0"},
        {"timestamp:1 version:1.2.3", std::nullopt},
        {"timestamp:1\tfile:version:1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    // The version is found only as a whole tab-separated field starting with version:, in any
    // position, and is returned as written, leading v included. A space separator, or version:
    // inside another field, gives nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(trusted_comment_version(c.comment), c.version);
    }
}

}  // namespace
}  // namespace quillaret::minisign
