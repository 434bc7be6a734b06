#pragma once

#include "update/UpdateInfo.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sodium.h>
#include <zip.h>

#include <functional>
#include <stdexcept>

// Release packages for the update tests: real zips, signed at test time with the test release
// key (the seed is in tests/update/CMakeLists.txt; the verifier under test trusts its public half).
namespace updatetest {

struct SigningKey
{
    QByteArray publicKey; // 32 bytes
    QByteArray secretKey; // 64 bytes
};

inline SigningKey testReleaseKey()
{
    if (sodium_init() < 0)
        throw std::runtime_error("sodium_init failed");
    const QByteArray seed = QByteArray::fromHex(QV_TEST_RELEASE_SEED_HEX);
    SigningKey key;
    key.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    key.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(key.publicKey.data()),
                             reinterpret_cast<unsigned char *>(key.secretKey.data()),
                             reinterpret_cast<const unsigned char *>(seed.constData()));
    return key;
}

// A key nobody trusts.
inline SigningKey otherKey()
{
    SigningKey key;
    key.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    key.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(key.publicKey.data()),
                        reinterpret_cast<unsigned char *>(key.secretKey.data()));
    return key;
}

inline QByteArray sign(const QByteArray &message, const SigningKey &key = testReleaseKey())
{
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         quint64(message.size()),
                         reinterpret_cast<const unsigned char *>(key.secretKey.constData()));
    return signature;
}

inline QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The bytes of a zip holding the named files; names in `executables` are recorded as Unix
// programs (0755) and names in `links` as symbolic links to their data, the others then as plain
// files (0644).
inline QByteArray makeZip(const QList<QPair<QString, QByteArray>> &files,
                          const QStringList &executables = {}, const QStringList &links = {})
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    int error = 0;
    zip_t *archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("zip_open failed");
    for (const auto &[name, data] : files) {
        // libzip copies the bytes when the archive is closed; keep them alive until then.
        zip_source_t *source =
            zip_source_buffer(archive, data.constData(), zip_uint64_t(data.size()), 0);
        const zip_int64_t index =
            source ? zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8)
                   : -1;
        // A fixed time stamp keeps the bytes, and so the digest, the same on every call.
        if (index < 0 || zip_file_set_mtime(archive, zip_uint64_t(index), 1700000000, 0) != 0)
            throw std::runtime_error("zip_file_add failed");
        const zip_uint32_t mode = links.contains(name)         ? 0120777
                                  : executables.contains(name) ? 0100755
                                                               : 0100644;
        if ((!executables.isEmpty() || !links.isEmpty()) &&
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             mode << 16) != 0)
            throw std::runtime_error("zip_file_set_external_attributes failed");
    }
    if (zip_close(archive) != 0)
        throw std::runtime_error("zip_close failed");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the zip");
    return file.readAll();
}

// Bytes that do not compress, the same on every call.
inline QByteArray noise(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 2463534242u;
    for (char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state);
    }
    return bytes;
}

inline QByteArray samplePackage()
{
    return makeZip({{QStringLiteral("manifest.json"), QByteArray("{\"version\":\"0.2.56\"}")},
                    {QStringLiteral("Quorvanta"), QByteArray(70000, 'q')}});
}

// A valid offer of `package` at `url`, signed with the test release key.
inline UpdateInfo offerFor(const QByteArray &package, const QString &url,
                           const QString &version = QStringLiteral("0.2.56"))
{
    UpdateInfo offer;
    offer.version = version;
    offer.channel = QStringLiteral("stable");
    offer.url = url;
    offer.size_bytes = package.size();
    offer.sha256 = sha256(package);
    offer.signature = sign(offer.sha256);
    offer.min_supported_version = QStringLiteral("0.2.50");
    offer.notes = QStringLiteral("* faster reads");
    return offer;
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write test file");
}

// A temporary folder that TMPDIR and XDG_RUNTIME_DIR name for the object's lifetime, so the code
// under test keeps its temporary files where the test can see and remove them.
class PrivateTmpDir
{
public:
    PrivateTmpDir() : previous(qgetenv("TMPDIR")), previousRuntime(qgetenv("XDG_RUNTIME_DIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(dir.path()));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    }
    ~PrivateTmpDir()
    {
        qputenv("TMPDIR", previous);
        if (previousRuntime.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", previousRuntime);
    }
    PrivateTmpDir(const PrivateTmpDir &) = delete;
    PrivateTmpDir &operator=(const PrivateTmpDir &) = delete;

    bool isValid() const { return dir.isValid(); }
    QString path() const { return dir.path(); }
    QString filePath(const QString &name) const { return dir.filePath(name); }

private:
    QTemporaryDir dir;
    QByteArray previous;
    QByteArray previousRuntime;
};

// The private folders the update client made directly in `tempDir`.
inline QStringList updateFolders(const QString &tempDir)
{
    return QDir(tempDir).entryList({QStringLiteral("Quorvanta-update-*")},
                                   QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// `name` in the one private update folder in `tempDir`; a path that does not exist without one.
inline QString downloadedFile(const QString &tempDir,
                              const QString &name = QStringLiteral("Quorvanta-0.2.56.zip"))
{
    const QStringList folders = updateFolders(tempDir);
    const QString folder =
        folders.size() == 1 ? folders.first() : QStringLiteral("no-single-update-folder");
    return QDir(tempDir).filePath(folder + QLatin1Char('/') + name);
}

// Runs the event loop until `condition` holds or the time is out; the final state of `condition`.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return condition();
}

} // namespace updatetest
