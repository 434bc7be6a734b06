#include "telemetry/AccessTokenProvider.h"

#include "platform/PrivateFile.h"

#include <QDebug>
#include <QStandardPaths>
#include <QTimer>

namespace telemetry {

namespace {

constexpr qint64 maxTokenFileBytes = 16 * 1024;

// A token goes into an HTTP header: anything outside visible ASCII could split or forge it.
bool isUsableToken(const QByteArray &token)
{
    if (token.isEmpty())
        return false;
    for (const char c : token) {
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

} // namespace

AccessTokenProvider::AccessTokenProvider(const QString &tokenFile, QObject *parent)
    : QObject(parent), tokenFile(tokenFile.isEmpty() ? tokenFilePath() : tokenFile)
{
    token = readToken();
}

QString AccessTokenProvider::tokenFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/access_token");
}

QByteArray AccessTokenProvider::accessToken() const
{
    if (token.isEmpty())
        token = readToken();
    return token;
}

void AccessTokenProvider::requestTokenRefresh()
{
    const QByteArray previous = token;
    token = readToken();
    if (token.isEmpty() || token == previous)
        return;
    // Deferred: the uploader asks from inside its reply handler and expects to finish it first.
    QTimer::singleShot(0, this, [this] {
        if (!token.isEmpty())
            emit tokenAvailable();
    });
}

QByteArray AccessTokenProvider::readToken() const
{
    QByteArray content;
    switch (platform::readPrivateFile(tokenFile, maxTokenFileBytes, &content)) {
    case platform::PrivateFileStatus::Read:
        break;
    case platform::PrivateFileStatus::Missing:
        return {};
    case platform::PrivateFileStatus::Unsafe:
        qWarning() << "[AccessTokenProvider] ignoring token file that others may read:"
                   << tokenFile;
        return {};
    case platform::PrivateFileStatus::TooLarge:
    case platform::PrivateFileStatus::Unreadable:
        qWarning() << "[AccessTokenProvider] cannot read token file" << tokenFile;
        return {};
    }
    const QByteArray trimmed = content.trimmed();
    if (!isUsableToken(trimmed)) {
        if (!trimmed.isEmpty())
            qWarning() << "[AccessTokenProvider] token file holds no usable token:" << tokenFile;
        return {};
    }
    return trimmed;
}

} // namespace telemetry
