/*
 * Forms the check page's https address from a host fixed at build time plus the code, and passes
 * it to the desktop to open; the log gets a fingerprint in place of the code.
 */
#include "app/GiisDmdkClient.h"

#include "logging/Redaction.h"

#include <QDebug>
#include <QDesktopServices>
#include <QUrlQuery>

GiisDmdkClient::GiisDmdkClient(QObject *parent)
    : QObject(parent), baseUrl(QStringLiteral("https://" QUORVANTA_UIN_CHECK_HOST "/check-uin"))
{}

QUrl GiisDmdkClient::checkUrl(const QString &code) const
{
    QUrl url(baseUrl, QUrl::TolerantMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("uin"), code);
    // Replaces the whole query, so "uin" stays the only item.
    url.setQuery(query);
    return url;
}

bool GiisDmdkClient::openCheckPage(const QString &code) const
{
    const QUrl url = checkUrl(code);
    // The code is a UIN: only its fingerprint may reach the log, never the query.
    qDebug() << "DMDK: opening" << url.path(QUrl::FullyDecoded)
             << "uinFingerprint=" << logging::uinFingerprint(code);
    return QDesktopServices::openUrl(url);
}
