#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

// Opens the state assay service's public UIN check page for a code in the default browser. No
// network access of its own.
class GiisDmdkClient : public QObject
{
    Q_OBJECT

public:
    explicit GiisDmdkClient(QObject *parent = nullptr);

    // The check page with exactly one query item "uin" holding the code as given.
    QUrl checkUrl(const QString &code) const;

    // True when the system accepted the request. Logs the path and the code's fingerprint only.
    bool openCheckPage(const QString &code) const;

private:
    const QString baseUrl;
};
