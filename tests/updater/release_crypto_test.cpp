/*
 * Checks the path from hex text and file bytes to the decision whether a release zip is genuine.
 * The hex, key and file hash tests cover the parts, and the last two tests combine them in
 * verifyReleaseZipWithKey using key pairs made for each run. There the zip's SHA-256 must match
 * the expected digest, and the Ed25519 signature must be over that digest's raw bytes.
 */
#include "UpdaterTestSupport.h"
#include "updater/package/ReleaseCrypto.h"

#include <gtest/gtest.h>

using namespace updater;

namespace {

Sha256Digest digestOf(const std::string &data)
{
    return test::sha256Of(data);
}

// A bad text is recorded as a failure here, but the test goes on with whatever the array then
// holds.
Ed25519Signature signatureFromHex(const std::string &hex)
{
    Ed25519Signature signature{};
    EXPECT_TRUE(decodeHex(hex, signature.data(), signature.size()));
    return signature;
}

// Goes through the hex parser, so the verification tests also depend on parseReleasePublicKey.
ReleasePublicKey keyOf(const test::KeyPair &pair)
{
    return parseReleasePublicKey(pair.publicHex());
}

} // namespace

// The last argument counts bytes, not digits, so two bytes need four digits and both "0a0" and
// "0a" are too short. Decoding takes either letter case; encoding gives lower case. A null buffer
// makes decoding fail and encoding return an empty string.
TEST(ReleaseCrypto, HexConversions)
{
    std::uint8_t byte = 0;
    EXPECT_TRUE(decodeHex("", &byte, 0));
    EXPECT_TRUE(decodeHex("0A", &byte, 1));
    EXPECT_EQ(byte, 10);
    EXPECT_TRUE(decodeHex("0a", &byte, 1));
    EXPECT_EQ(byte, 10);
    std::uint8_t two[2] = {};
    EXPECT_FALSE(decodeHex("0a0", two, 2));
    EXPECT_FALSE(decodeHex("0a", two, 2));
    EXPECT_FALSE(decodeHex("0g", two, 1));
    EXPECT_FALSE(decodeHex("00", nullptr, 1));
    const std::uint8_t bytes[] = {0, 255};
    EXPECT_EQ(encodeHex(bytes, 2), "00ff");
    EXPECT_EQ(encodeHex(nullptr, 2), "");
}

TEST(ReleaseCrypto, PublicKeyTextMustGive32Bytes)
{
    const std::string good(64, 'a');
    EXPECT_TRUE(parseReleasePublicKey(good).ok);
    EXPECT_TRUE(parseReleasePublicKey(good + "zz").ok); // nothing after the 64th is read
    EXPECT_FALSE(parseReleasePublicKey(good.substr(0, 63)).ok);
    // The length is right here, so it is the non-hex 64th character that must be caught.
    EXPECT_FALSE(parseReleasePublicKey(std::string(63, 'a') + "x").ok);
    EXPECT_FALSE(parseReleasePublicKey("").ok);
#ifdef QUORVANTA_RELEASE_PUBKEY_HEX
    EXPECT_TRUE(releasePublicKeyUsable());
#else
    // Without a configured key nothing can verify, so nothing installs.
    EXPECT_FALSE(releasePublicKeyUsable());
#endif
}

TEST(ReleaseCrypto, Sha256OfFiles)
{
    test::TempDir dir;
    test::writeFile(dir / "empty", "");
    // The size, 3145745 bytes, is odd, so reading in blocks of any power of two above one byte
    // ends with a partial block.
    const std::string big(3 * 1048576 + 17, 'q'); // spans several read blocks
    test::writeFile(dir / "big", big);
    Sha256Digest digest{};
    std::string error;
    ASSERT_TRUE(sha256File(dir / "empty", digest.data(), &error)) << error;
    // The well-known SHA-256 of no input: an empty file is hashed like any other, not treated as
    // an error.
    EXPECT_EQ(encodeHex(digest.data(), 32),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_TRUE(sha256File(dir / "big", digest.data(), &error)) << error;
    EXPECT_EQ(digest, digestOf(big));
    EXPECT_FALSE(sha256File(dir / "missing", digest.data(), &error));
    EXPECT_EQ(error, "cannot open file for SHA-256 (errno 2)");
    EXPECT_FALSE(sha256File(dir / "empty", nullptr, &error));
    EXPECT_EQ(error, "null output digest");
}

TEST(ReleaseCrypto, ZipCheckNeedsDigestAndSignature)
{
    test::TempDir dir;
    const std::string zip = "PK fake release bytes";
    test::writeFile(dir / "r.zip", zip);
    const test::KeyPair vendor = test::generateKeyPair();
    const test::KeyPair other = test::generateKeyPair();
    const Ed25519Signature good = signatureFromHex(test::signFileDigest(dir / "r.zip", vendor));
    // A valid signature over the same digest by another key, so only the choice of key can make it
    // fail.
    const Ed25519Signature foreign = signatureFromHex(test::signFileDigest(dir / "r.zip", other));
    Ed25519Signature flipped = good;
    // One changed bit is enough to spoil the signature.
    flipped[10] ^= 0x01;
    std::string error;

    EXPECT_TRUE(verifyReleaseZipWithKey(dir / "r.zip", good, digestOf(zip), keyOf(vendor), &error))
        << error;
    EXPECT_FALSE(
        verifyReleaseZipWithKey(dir / "r.zip", foreign, digestOf(zip), keyOf(vendor), &error));
    EXPECT_EQ(error, "Ed25519 signature check failed");
    EXPECT_FALSE(
        verifyReleaseZipWithKey(dir / "r.zip", flipped, digestOf(zip), keyOf(vendor), &error));
    EXPECT_EQ(error, "Ed25519 signature check failed");
    // A key that never came from the parser fails like a wrong signature, even though digest and
    // signature are both right.
    EXPECT_FALSE(
        verifyReleaseZipWithKey(dir / "r.zip", good, digestOf(zip), ReleasePublicKey{}, &error));
    EXPECT_EQ(error, "Ed25519 signature check failed");

    // The signature and the expected digest still agree with each other, so only hashing the file
    // itself can reveal the change.
    test::writeFile(dir / "r.zip", zip + "x"); // one byte longer than what was signed
    EXPECT_FALSE(
        verifyReleaseZipWithKey(dir / "r.zip", good, digestOf(zip), keyOf(vendor), &error));
    EXPECT_EQ(error, "SHA-256 mismatch");
    // A file that cannot be read keeps the hashing error instead of being reported as a mismatch.
    EXPECT_FALSE(
        verifyReleaseZipWithKey(dir / "gone.zip", good, digestOf(zip), keyOf(vendor), &error));
    EXPECT_EQ(error, "cannot open file for SHA-256 (errno 2)");
}

TEST(ReleaseCrypto, SignatureCoversTheRawDigestNotItsHex)
{
    test::TempDir dir;
    test::writeFile(dir / "r.zip", "release");
    const test::KeyPair vendor = test::generateKeyPair();
    const std::string hexDigest = test::sha256HexOf("release");
    Ed25519Signature overHex{};
    // Signs the 64 hex characters instead of the 32 bytes they stand for. Key and digest are
    // otherwise right, so a verifier that checked the hex text would accept this. The length
    // output may be null because a detached Ed25519 signature has a fixed size of 64 bytes.
    crypto_sign_ed25519_detached(overHex.data(), nullptr,
                                 reinterpret_cast<const unsigned char *>(hexDigest.data()),
                                 hexDigest.size(), vendor.secretKey.data());
    std::string error;
    EXPECT_FALSE(verifyReleaseZipWithKey(dir / "r.zip", overHex, digestOf("release"), keyOf(vendor),
                                         &error));
}
