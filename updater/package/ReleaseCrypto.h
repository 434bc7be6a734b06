#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sodium.h>

// Proof that a release zip is the one the vendor signed: its SHA-256 equals the expected digest
// and the Ed25519 signature over that raw 32-byte digest verifies under the release key.
namespace updater {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct ReleasePublicKey
{
    bool ok = false;
    std::array<std::uint8_t, 32> key{};
};

// Decodes a 64-digit hex key. Characters after the 64th are not read.
ReleasePublicKey parseReleasePublicKey(std::string_view hex);

// The key compiled in from the build setting QUORVANTA_RELEASE_PUBKEY_HEX, decoded once.
const ReleasePublicKey &releasePublicKey();
bool releasePublicKeyUsable();

// Exactly 2n hex digits of either case into n bytes.
bool decodeHex(std::string_view text, std::uint8_t *out, std::size_t n);
std::string encodeHex(const std::uint8_t *bytes, std::size_t n);

// One streaming SHA-256 computation.
class Sha256Hasher
{
public:
    bool init(std::string *error);
    bool update(const std::uint8_t *data, std::size_t size, std::string *error);
    bool finish(std::uint8_t *out, std::string *error);

private:
    crypto_hash_sha256_state state_{};
    bool initialized_ = false;
};

// SHA-256 of a file's bytes, streamed in 1 MiB blocks.
bool sha256File(const std::filesystem::path &path, std::uint8_t *out, std::string *error);

// The Ed25519 signature over the raw 32-byte digest verifies under the key.
bool verifyDigestSignature(const Sha256Digest &digest, const Ed25519Signature &signature,
                           const ReleasePublicKey &key);

// The zip check under the compiled-in release key.
bool verifyReleaseZip(const std::filesystem::path &zipPath, const Ed25519Signature &signature,
                      const Sha256Digest &expectedSha256, std::string *error);

// The same check under a given key (the program passes the compiled-in one; tests their own).
bool verifyReleaseZipWithKey(const std::filesystem::path &zipPath,
                             const Ed25519Signature &signature, const Sha256Digest &expectedSha256,
                             const ReleasePublicKey &key, std::string *error);

} // namespace updater
