// minisign public keys and signatures, verified with libsodium.
//
// A public-key file is an untrusted comment line and the base64 of the algorithm tag "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature file is an untrusted comment line, the
// base64 of the tag ("Ed" signs the content itself, "ED" signs its BLAKE2b-512 hash), the key id
// and the 64-byte signature, a trusted comment line, and the base64 of a second signature over
// the first signature followed by the trusted comment. Both signatures must verify: the second
// one is what makes the trusted comment trustworthy.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillaret::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the content
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

template <class T>
using Result = std::expected<T, std::string>;

// The text of a public-key file (both lines), or its key line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// The text of a signature file.
Result<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, most significant first.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks `content` against `signature` under `key`: key ids, the signature over the content
// (or its hash) and the signature over the trusted comment. Returns the trusted comment.
Result<std::string> verify(std::string_view content, const PublicKey& key,
                           const Signature& signature);

// The value of the tab-separated field "version:" of a trusted comment, if it has one.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

}  // namespace quillaret::minisign
