/*
 * Forwards decoder events to the persistent logger, identifying a confirmed UIN by its
 * fingerprint.
 */
#include "decoder/DecoderEvents.h"

#include "logging/PersistentLogger.h"
#include "logging/Redaction.h"

namespace decoderevents {

void logEvent(const QString &name, const QJsonObject &fields)
{
    logging::PersistentLogger::logEvent(name, fields);
}

void logDecodeConfirmed(QJsonObject fields, const QString &uin)
{
    // `fields` is a copy, so the caller's object stays unchanged.
    fields.insert(QStringLiteral("uinFingerprint"), logging::uinFingerprint(uin));
    logEvent(QStringLiteral("decode_confirmed"), fields);
}

} // namespace decoderevents
