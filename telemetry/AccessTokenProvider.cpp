/*
 * Keeps a bearer token in memory and fills it from a private file. Construction reads the file
 * once, accessToken reads it again only while the cached token is empty, and requestTokenRefresh
 * always does. Each read goes through readToken, which turns every failure into an empty token and
 * logs through warnOnce.
 */
#include "telemetry/AccessTokenProvider.h"

#include "platform/PrivateFile.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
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
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second.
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
    // An unchanged token is not announced, so a listener that retries on the signal does not
    // repeat an attempt with the same token.
    if (token.isEmpty() || token == previous)
        return;
    // Deferred: the uploader asks from inside its reply handler and expects to finish it first.
    QTimer::singleShot(0, this, [this] {
        // Another read may have emptied the token before the timer fires. Passing this as context
        // drops the call if the provider is destroyed first.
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
        // Forgetting the warned state lets the same problem be logged again if it returns after
        // the file was missing.
        warnedFileState.clear();
        return {};
    case platform::PrivateFileStatus::Unsafe:
        warnOnce("[AccessTokenProvider] ignoring token file that others may read:");
        return {};
    case platform::PrivateFileStatus::TooLarge:
    case platform::PrivateFileStatus::Unreadable:
        warnOnce("[AccessTokenProvider] cannot read token file");
        return {};
    }
    const QByteArray trimmed = content.trimmed();
    if (!isUsableToken(trimmed)) {
        if (!trimmed.isEmpty())
            warnOnce("[AccessTokenProvider] token file holds no usable token:");
        return {};
    }
    warnedFileState.clear();
    return trimmed;
}

void AccessTokenProvider::warnOnce(const char *text) const
{
    const QFileInfo info(tokenFile);
    // The text is part of the key, so a different complaint about an unchanged file is still
    // logged.
    const QString state = QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                              .arg(QLatin1StringView(text))
                              .arg(info.lastModified().toMSecsSinceEpoch())
                              .arg(info.size())
                              .arg(int(info.permissions()))
                              .arg(info.ownerId())
                              .arg(info.symLinkTarget(), QString::number(info.isFile()));
    if (state == warnedFileState)
        return;
    warnedFileState = state;
    qWarning() << text << tokenFile;
}

} // namespace telemetry
