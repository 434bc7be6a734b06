/*
 * Hashes a zip from disk in blocks, compares the result with the expected digest, and then checks
 * the signature over the digest it computed itself. A file passes only when control reaches the
 * last line of verifyReleaseZipWithKey. A hasher goes through init, update and finish in that
 * order, and needs init again before it can be reused. The decoded release key and the outcome of
 * libsodium's initialization are shared by the whole process, each worked out once on first use.
 */
#include "updater/package/ReleaseCrypto.h"
#include "updater/package/HexDigit.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

// A build without a configured key gets none: every check then fails and the updater refuses.
#ifndef QUORVANTA_RELEASE_PUBKEY_HEX
#define QUORVANTA_RELEASE_PUBKEY_HEX ""
#endif

namespace updater {

namespace {

constexpr std::size_t hashBlockBytes = 1048576;

// Returns false in all cases, so a failing caller can record its message and return in one
// statement; a null error just drops the text.
bool setError(std::string *error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

struct FdCloser
{
    int fd = -1;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool sodiumReady()
{
    // sodium_init returns 0 the first time and 1 when the library was already initialized, so only
    // a negative value is a failure. The static keeps the first outcome, and a failure is not
    // retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

ReleasePublicKey parseReleasePublicKey(std::string_view hex)
{
    ReleasePublicKey result;
    // Byte i comes from digits 2i and 2i+1, so "7f" gives 7 * 16 + 15 = 127. The last round, i =
    // 31, needs index 63, which makes a 63-digit text fail. Each failure returns a fresh object,
    // so no partly decoded bytes leave the function.
    for (std::size_t i = 0; i < result.key.size(); ++i) {
        if (2 * i + 1 >= hex.size())
            return ReleasePublicKey{};
        const int high = hexDigitValue(hex[2 * i]);
        const int low = hexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return ReleasePublicKey{};
        result.key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    result.ok = true;
    return result;
}

const ReleasePublicKey &releasePublicKey()
{
    static const ReleasePublicKey key = [] {
        ReleasePublicKey decoded = parseReleasePublicKey(QUORVANTA_RELEASE_PUBKEY_HEX);
        if (!decoded.ok)
            std::fprintf(stderr,
                         "[UpdaterCrypto] QUORVANTA_RELEASE_PUBKEY_HEX must decode to 32 bytes\n");
        return decoded;
    }();
    return key;
}

bool releasePublicKeyUsable()
{
    return releasePublicKey().ok;
}

// Unlike parseReleasePublicKey, this wants the exact length. A bad digit is found only when its
// pair is reached, so after a false return the first bytes of out may already be overwritten.
bool decodeHex(std::string_view text, std::uint8_t *out, std::size_t n)
{
    if (!out || text.size() != 2 * n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

std::string encodeHex(const std::uint8_t *bytes, std::size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    if (!bytes || n == 0)
        return text;
    text.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: 0xA7 gives 10 and 7, written as "a7".
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

bool Sha256Hasher::init(std::string *error)
{
    // Cleared first so that a failed restart leaves update and finish refusing rather than
    // continuing an older computation.
    initialized_ = false;
    if (!sodiumReady() || crypto_hash_sha256_init(&state_) != 0)
        return setError(error, "SHA-256 hasher could not be initialized");
    initialized_ = true;
    return true;
}

bool Sha256Hasher::update(const std::uint8_t *data, std::size_t size, std::string *error)
{
    if (!initialized_)
        return setError(error, "SHA-256 hasher not initialized");
    if (crypto_hash_sha256_update(&state_, data, size) != 0)
        return setError(error, "SHA-256 update failed");
    return true;
}

bool Sha256Hasher::finish(std::uint8_t *out, std::string *error)
{
    if (!initialized_ || !out)
        return setError(error, "SHA-256 output buffer or handle is null");
    // The state is spent once the final call is made, whether or not it succeeds, so init must
    // come before further use. A null out is turned away above while the computation is still
    // intact.
    initialized_ = false;
    if (crypto_hash_sha256_final(&state_, out) != 0)
        return setError(error, "SHA-256 finish failed");
    return true;
}

bool sha256File(const std::filesystem::path &path, std::uint8_t *out, std::string *error)
{
    if (!out)
        return setError(error, "null output digest");
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return setError(error,
                        "cannot open file for SHA-256 (errno " + std::to_string(errno) + ")");
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    Sha256Hasher hasher;
    if (!hasher.init(error))
        return false;
    std::vector<std::uint8_t> buffer(hashBlockBytes);
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal arrived before any byte was read; the file offset has not moved, so reading
            // again loses nothing from the digest.
            if (errno == EINTR)
                continue;
            return setError(error,
                            "read failed during SHA-256 (errno " + std::to_string(errno) + ")");
        }
        if (n == 0)
            return hasher.finish(out, error);
        if (!hasher.update(buffer.data(), static_cast<std::size_t>(n), error))
            return false;
    }
}

bool verifyDigestSignature(const Sha256Digest &digest, const Ed25519Signature &signature,
                           const ReleasePublicKey &key)
{
    // The order matters: a key that failed to decode stops here before libsodium is asked.
    return key.ok && sodiumReady() &&
           crypto_sign_ed25519_verify_detached(signature.data(), digest.data(), digest.size(),
                                               key.key.data()) == 0;
}

bool verifyReleaseZip(const std::filesystem::path &zipPath, const Ed25519Signature &signature,
                      const Sha256Digest &expectedSha256, std::string *error)
{
    return verifyReleaseZipWithKey(zipPath, signature, expectedSha256, releasePublicKey(), error);
}

bool verifyReleaseZipWithKey(const std::filesystem::path &zipPath,
                             const Ed25519Signature &signature, const Sha256Digest &expectedSha256,
                             const ReleasePublicKey &key, std::string *error)
{
    Sha256Digest digest{};
    std::string hashError;
    if (!sha256File(zipPath, digest.data(), &hashError))
        return setError(error, hashError.empty() ? "failed to compute zip SHA-256" : hashError);
    if (digest != expectedSha256) {
        std::fprintf(stderr, "[UpdaterCrypto] sha256 mismatch: file=%s expected=%s\n",
                     encodeHex(digest.data(), digest.size()).c_str(),
                     encodeHex(expectedSha256.data(), expectedSha256.size()).c_str());
        return setError(error, "SHA-256 mismatch");
    }
    if (!verifyDigestSignature(digest, signature, key)) {
        std::fprintf(stderr, "[UpdaterCrypto] Ed25519 signature check failed\n");
        return setError(error, "Ed25519 signature check failed");
    }
    return true;
}

} // namespace updater
