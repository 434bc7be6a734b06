/*
 * Checks strict hex decoding, the public key of the test build, and the decision whether a package
 * file matches a signature and an optional digest. The file tests share a fixture that writes one
 * sample package to a temporary folder and keeps its bytes, path and SHA-256. From that valid set
 * each refusal case changes one piece, so a wrong acceptance points at the piece that went
 * unchecked. Signatures are made over the raw digest bytes.
 */
#include "UpdateTestSupport.h"

#include "update/ReleaseVerifier.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace updatetest;

namespace {

TEST(ReleaseVerifierHex, DecodesOnlyWholeHexTexts)
{
    EXPECT_EQ(ReleaseVerifier::decodeHexStrict("00ff10Ab"), QByteArray::fromHex("00ff10ab"));
    EXPECT_EQ(ReleaseVerifier::decodeHexStrict("ABCDEF"), QByteArray("\xab\xcd\xef"));
    // QByteArray::fromHex skips characters that are not hex digits, so "ab cd" would pass there as
    // two bytes; the strict decoder must answer with an empty array instead.
    for (const char *bad : {"", "abc", "ab cd", " abcd", "abcd ", "0x12", "zz", "12-3"})
        EXPECT_TRUE(ReleaseVerifier::decodeHexStrict(QString::fromLatin1(bad)).isEmpty()) << bad;
}

TEST(ReleaseVerifierKey, TheTestBuildTrustsTheTestSeedsPublicKey)
{
    EXPECT_TRUE(ReleaseVerifier::isReleaseKeyValid());
    EXPECT_EQ(ReleaseVerifier::releasePublicKey(), testReleaseKey().publicKey);
}

class ReleaseVerifierFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        package = samplePackage();
        path = dir.filePath(QStringLiteral("Quorvanta-0.2.56.zip"));
        writeAll(path, package);
        digest = sha256(package);
    }

    QTemporaryDir dir;
    QByteArray package;
    QString path;
    QByteArray digest;
};

TEST_F(ReleaseVerifierFileTest, HashesTheFileAndAcceptsTheSignedDigest)
{
    EXPECT_EQ(ReleaseVerifier::sha256OfFile(path), digest);
    EXPECT_TRUE(ReleaseVerifier::verifyReleaseFile(path, sign(digest), digest));
    // The offer's digest in upper case is the same bytes once decoded.
    const QByteArray fromUpper =
        ReleaseVerifier::decodeHexStrict(QString::fromLatin1(digest.toHex()).toUpper());
    EXPECT_TRUE(ReleaseVerifier::verifyReleaseFile(path, sign(digest), fromUpper));
    // Without an expected digest only the signature decides.
    EXPECT_TRUE(ReleaseVerifier::verifyReleaseFile(path, sign(digest), QByteArray()));
}

TEST_F(ReleaseVerifierFileTest, RefusesEveryWrongPiece)
{
    QByteArray tampered = package;
    // Flipping the lowest bit of the middle byte keeps the size, so only the content gives the
    // copy away.
    tampered[tampered.size() / 2] = char(tampered.at(tampered.size() / 2) ^ 0x01);
    const QString tamperedPath = dir.filePath(QStringLiteral("tampered.zip"));
    writeAll(tamperedPath, tampered);

    QByteArray flipped = sign(digest);
    flipped[0] = char(flipped.at(0) ^ 0x01);

    struct Case
    {
        const char *what;
        QString file;
        QByteArray signature;
        QByteArray expected;
    };
    // The second row passes no expected digest, so the signature alone has to refuse the tampered
    // file; the third signs the hex text of the digest instead of its bytes.
    const Case cases[] = {
        {"tampered byte", tamperedPath, sign(digest), digest},
        {"tampered byte, no expected digest", tamperedPath, sign(digest), QByteArray()},
        {"signature over the hex text", path, sign(digest.toHex()), digest},
        {"signature by another key", path, sign(digest, otherKey()), digest},
        {"flipped signature bit", path, flipped, digest},
        {"short signature", path, sign(digest).left(63), digest},
        {"missing file", dir.filePath(QStringLiteral("none.zip")), sign(digest), digest},
        {"directory", dir.path(), sign(digest), digest},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(ReleaseVerifier::verifyReleaseFile(c.file, c.signature, c.expected)) << c.what;
    // An unreadable file gives an empty digest, the same value that verifyReleaseFile takes as "no
    // expected digest", so callers must tell the two apart.
    EXPECT_TRUE(ReleaseVerifier::sha256OfFile(dir.filePath(QStringLiteral("none.zip"))).isEmpty());
}

} // namespace
