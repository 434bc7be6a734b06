#pragma once

#include <QByteArray>
#include <QString>

// The application's check that a downloaded release zip is the one the vendor published: its
// SHA-256 equals the offer's digest and the offer's Ed25519 signature over that raw digest
// verifies under the release key built into the program. The hashing and the signature check
// are the release-package module's, shared with the console updater.
class ReleaseVerifier
{
public:
    ReleaseVerifier() = delete;

    // The bytes of a non-empty, even-length text of hex digits (either case); else empty.
    static QByteArray decodeHexStrict(const QString &text);
    // The built-in key, decoded on first use; empty when the built-in text does not decode.
    static QByteArray releasePublicKey();
    // The built-in key has 32 bytes (decided once per process, warned once when not).
    static bool isReleaseKeyValid();
    // SHA-256 of the file, hashed in 1 MiB pieces; empty when it cannot be read.
    static QByteArray sha256OfFile(const QString &path);
    // The file's digest equals `expectedSha256` (skipped when that is empty) and `signature`
    // over the digest verifies under the built-in key.
    static bool verifyReleaseFile(const QString &path, const QByteArray &signature,
                                  const QByteArray &expectedSha256);
    // The same for a digest already taken (a download hashes what it writes).
    static bool verifyReleaseDigest(const QByteArray &digest, const QByteArray &signature,
                                    const QByteArray &expectedSha256);
};
