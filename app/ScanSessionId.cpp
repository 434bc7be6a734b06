#include "app/ScanSessionId.h"

#include "logging/Redaction.h"

QString newScanSessionId(const std::function<QUuid()> &random)
{
    QString id = random().toString(QUuid::WithoutBraces);
    // About one UUID in forty has such a group; a few draws settle it.
    for (int draw = 1; draw < 16 && logging::redactText(id) != id; ++draw)
        id = random().toString(QUuid::WithoutBraces);
    return id;
}
