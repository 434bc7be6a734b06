/*
 * Decides whether a package's SHA-256 digest is signed by the key compiled into the program. The
 * file form hashes the file and passes the digest on to the digest form, which compares it with
 * the expected one, checks all lengths and copies the bytes into the fixed-size arrays of the
 * updater's crypto code. The decoded key and the verdict on its length are held in function-local
 * statics for the life of the process.
 */
#include "update/ReleaseVerifier.h"

#include "updater/package/ReleaseCrypto.h"

#include <QFile>
#include <QtDebug>

#include <algorithm>

// Test builds compile this file with a key of their own (its secret is public); the program
// takes the release setting, and a build without one trusts no package.
#if defined(QUORVANTA_TEST_RELEASE_PUBKEY_HEX)
#define QV_VERIFIER_PUBKEY_HEX QUORVANTA_TEST_RELEASE_PUBKEY_HEX
#elif defined(QUORVANTA_RELEASE_PUBKEY_HEX)
#define QV_VERIFIER_PUBKEY_HEX QUORVANTA_RELEASE_PUBKEY_HEX
#else
#define QV_VERIFIER_PUBKEY_HEX ""
#endif

namespace {

constexpr int publicKeyBytes = 32;
constexpr int digestBytes = 32;
constexpr int signatureBytes = 64;

QByteArray &publicKeyCache()
{
    static QByteArray cache;
    return cache;
}

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

} // namespace

QByteArray ReleaseVerifier::decodeHexStrict(const QString &text)
{
    // QByteArray::fromHex skips characters that are not hex digits, so bad text has to be refused
    // before it. "0aFF" gives two bytes; "abc" (odd length) and "0x12" (an 'x') give none.
    if (text.isEmpty() || text.size() % 2 != 0 ||
        !std::all_of(text.begin(), text.end(), isHexDigit))
        return {};
    return QByteArray::fromHex(text.toLatin1());
}

QByteArray ReleaseVerifier::releasePublicKey()
{
    QByteArray &cache = publicKeyCache();
    if (cache.isEmpty())
        cache = decodeHexStrict(QString::fromLatin1(QV_VERIFIER_PUBKEY_HEX));
    return cache;
}

bool ReleaseVerifier::isReleaseKeyValid()
{
    static const bool valid = [] {
        const qsizetype size = releasePublicKey().size();
        if (size == publicKeyBytes)
            return true;
        qWarning("[ReleaseVerifier] QUORVANTA_RELEASE_PUBKEY_HEX must decode to %d bytes, got %d",
                 publicKeyBytes, int(size));
        return false;
    }();
    return valid;
}

QByteArray ReleaseVerifier::sha256OfFile(const QString &path)
{
    // Sized in advance because the hash function writes its bytes straight into this buffer; on
    // failure the buffer is dropped and an empty array returned.
    QByteArray digest(digestBytes, '\0');
    if (!updater::sha256File(QFile::encodeName(path).toStdString(),
                             reinterpret_cast<std::uint8_t *>(digest.data()), nullptr))
        return {};
    return digest;
}

bool ReleaseVerifier::verifyReleaseFile(const QString &path, const QByteArray &signature,
                                        const QByteArray &expectedSha256)
{
    const QByteArray digest = sha256OfFile(path);
    if (digest.isEmpty())
        return false;
    return verifyReleaseDigest(digest, signature, expectedSha256);
}

bool ReleaseVerifier::verifyReleaseDigest(const QByteArray &digest, const QByteArray &signature,
                                          const QByteArray &expectedSha256)
{
    // An empty expected digest skips only this comparison; the signature is still required below.
    if (!expectedSha256.isEmpty() && expectedSha256 != digest) {
        qWarning("[ReleaseVerifier] sha256 mismatch: file=%s expected=%s",
                 digest.toHex().constData(), expectedSha256.toHex().constData());
        return false;
    }
    // The lengths must be settled before the copies below: copy_n reads exactly 32 or 64 bytes and
    // does not look at the size of its source.
    if (!isReleaseKeyValid() || digest.size() != digestBytes || signature.size() != signatureBytes)
        return false;
    const QByteArray key = releasePublicKey();
    if (key.size() != publicKeyBytes)
        return false;

    updater::Sha256Digest rawDigest{};
    updater::Ed25519Signature rawSignature{};
    updater::ReleasePublicKey rawKey;
    std::copy_n(digest.constBegin(), digestBytes, rawDigest.begin());
    std::copy_n(signature.constBegin(), signatureBytes, rawSignature.begin());
    std::copy_n(key.constBegin(), publicKeyBytes, rawKey.key.begin());
    rawKey.ok = true;
    return updater::verifyDigestSignature(rawDigest, rawSignature, rawKey);
}
