#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

// One update offer as the server described it; copied by value through signals.
struct UpdateInfo
{
    QString version;
    QString channel;
    QString url;
    qint64 size_bytes = 0; // 0 or less: unknown
    QByteArray sha256;     // 32 bytes
    QByteArray signature;  // 64 bytes, Ed25519 over the raw digest
    bool mandatory = false;
    QString min_supported_version;
    QString notes; // Markdown
};

Q_DECLARE_METATYPE(UpdateInfo)
