#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace telemetry {

// The bearer token of the dataset upload. It is kept in a file of its own in the application's
// configuration folder, readable by the user alone (mode 0600); a file that others may read, a
// link or anything but visible ASCII is refused. The token is never logged and never put into
// the settings. GUI thread only.
class AccessTokenProvider : public QObject
{
    Q_OBJECT

public:
    // An empty path means tokenFilePath().
    explicit AccessTokenProvider(const QString &tokenFile = QString(), QObject *parent = nullptr);

    // "access_token" in the application's configuration folder.
    static QString tokenFilePath();

    // The current token, empty when there is none. While there is none the file is looked at
    // again, so a token installed after start-up is used at the next attempt.
    QByteArray accessToken() const;
    // Reads the file again; a token that differs from the previous one is announced through
    // tokenAvailable once the caller has returned to the event loop.
    void requestTokenRefresh();

signals:
    void tokenAvailable();

private:
    QByteArray readToken() const;
    // Warns about the token file once for each state of it (it is read on every upload poll).
    void warnOnce(const char *text) const;

    QString tokenFile;
    mutable QByteArray token;
    mutable QString warnedFileState;
};

} // namespace telemetry
