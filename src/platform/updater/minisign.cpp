/*
 * Reads minisign public keys and signatures from text and checks content against them with
 * libsodium. The two parsers split the text into lines, base64-decode each binary line to an exact
 * size and copy the tag, key id and signature bytes into the structs. verify checks, in this
 * order, that the key ids match, that the signature covers the content (or its hash), and that the
 * global signature covers the signature plus the trusted comment. It then returns the comment,
 * from which trusted_comment_version takes the version field. libsodium is initialised once, on
 * the first verify.
 */
#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/base64/base64.hpp"

namespace quillaret::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// minisign's own bound on a comment; anything longer is not a signature it made.
constexpr std::size_t max_comment = 1024;
// Caps the whole input at 4096 bytes before it is split or decoded.
constexpr std::size_t max_signature_text = 4 * max_comment;

std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// Splits on line feeds, dropping a carriage return before each and a final empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

Result<std::vector<std::uint8_t>> decode(std::string_view line, std::size_t size,
                                         std::string_view what) {
    std::vector<std::uint8_t> bytes;
    if (auto error = base64::decode(line, bytes)) {
        return fail("invalid base64 in the " + std::string(what) + ": " + error->message);
    }
    // The size must match exactly: 42 = 2 tag + 8 id + 32 key, and 74 = 2 tag + 8 id + 64
    // signature. Later indexing and memcpy rely on this.
    if (bytes.size() != size) {
        return fail("the " + std::string(what) + " has " + std::to_string(bytes.size()) +
                    " bytes instead of " + std::to_string(size));
    }
    return bytes;
}

bool sodium_ready() {
    // A function-local static is initialised once, even across threads, and a failed init is
    // remembered rather than retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

// Walks the bytes from last to first. Bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // minisign stores the id little-endian and prints it as a number.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        text.push_back(digits[*it >> 4]);
        text.push_back(digits[*it & 0xF]);
    }
    return text;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    if (text.size() > max_signature_text) return fail("the public key is too long");
    auto lines = lines_of(text);
    // The comment line is free text; the key line alone decides.
    if (lines.size() == 2) lines.erase(lines.begin());
    // Zero lines, or three or more, are refused.
    if (lines.size() != 1) return fail("the public key is not a minisign public key");
    auto bytes = decode(lines[0], 42, "public key");
    if (!bytes) return std::unexpected(bytes.error());
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return fail("the public key is not an Ed25519 minisign key");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

Result<Signature> parse_signature(std::string_view text) {
    if (text.size() > max_signature_text) return fail("the signature is too long");
    const auto lines = lines_of(text);
    // The untrusted prefix needs no space after its colon, while the trusted one must be followed
    // by a space.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return fail("the signature is not a minisign signature");
    }
    auto main = decode(lines[1], 74, "signature");
    if (!main) return std::unexpected(main.error());
    Signature signature;
    const std::uint8_t tag0 = (*main)[0];
    const std::uint8_t tag1 = (*main)[1];
    // "Ed" signs the content itself, "ED" its hash; any other tag is refused.
    if (tag0 != 'E' || (tag1 != 'd' && tag1 != 'D')) {
        return fail("the signature uses an algorithm other than Ed25519");
    }
    signature.prehashed = tag1 == 'D';
    std::memcpy(signature.key_id.data(), main->data() + 2, 8);
    std::memcpy(signature.signature.data(), main->data() + 10, 64);
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    if (signature.trusted_comment.size() > max_comment) return fail("the trusted comment is too long");
    auto global = decode(lines[3], 64, "global signature");
    if (!global) return std::unexpected(global.error());
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

Result<std::string> verify(std::string_view content, const PublicKey& key,
                           const Signature& signature) {
    if (!sodium_ready()) return fail("the signature library could not be initialised");
    if (signature.key_id != key.key_id) {
        return fail("the update is signed with key " + key_id_text(signature.key_id) +
                    ", not with the configured key " + key_id_text(key.key_id));
    }
    int verified = -1;
    if (signature.prehashed) {
        // crypto_generichash_BYTES_MAX is 64 bytes. With no key, this is the unkeyed BLAKE2b-512
        // hash that "ED" signatures cover.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, hash.size());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(content.data()),
                                  content.size());
        crypto_generichash_final(&state, hash.data(), hash.size());
        verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                               key.key.data());
    } else {
        verified = crypto_sign_verify_detached(
            signature.signature.data(), reinterpret_cast<const unsigned char*>(content.data()),
            content.size(), key.key.data());
    }
    // The content is checked first, so the altered-comment error appears only for content that did
    // verify.
    if (verified != 0) return fail("the signature does not match the update's content");

    // The global signature covers the 64 raw signature bytes followed by the trusted comment
    // exactly as parsed, with no separator.
    std::string signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return fail("the signature's trusted comment has been altered");
    }
    return signature.trusted_comment;
}

// Returns the text after "version:" in the first tab-separated part that starts with it,
// untrimmed. For example "timestamp:1\tversion:1.2.0" gives "1.2.0".
std::optional<std::string> trusted_comment_version(std::string_view comment) {
    constexpr std::string_view field = "version:";
    while (true) {
        const std::size_t tab = comment.find('\t');
        const std::string_view part = comment.substr(0, tab);
        if (part.starts_with(field)) return std::string(part.substr(field.size()));
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

}  // namespace quillaret::minisign
