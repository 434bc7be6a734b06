#pragma once

#include <QString>
#include <QUuid>

#include <functional>

// A new scan session id: a random UUID, drawn again while the log's redaction would mask part of
// it (a first or last group of digits only reads as a long number there), so that every
// "scan_start" and "scan_end" keeps the id that ties them together.
QString newScanSessionId(const std::function<QUuid()> &random = &QUuid::createUuid);
