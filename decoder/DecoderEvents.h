#pragma once

#include <QJsonObject>
#include <QString>

// The decoder's structured events go through here so the log facade is called in one place.
namespace decoderevents {

void logEvent(const QString &name, const QJsonObject &fields);

// "decode_confirmed": adds the UIN's fingerprint to the fields; the UIN itself is never logged.
void logDecodeConfirmed(QJsonObject fields, const QString &uin);

} // namespace decoderevents
