#pragma once

#include <QString>
#include <QStringList>

// Writes hard synthetic scan sets for decode_bench: one folder per set with JPEG frames and an
// items.jsonl file ({"id", "expected", "frames"}). Every set is made from a fixed seed, so the
// same call writes the same files.
namespace syntheticsets {

QStringList setNames();

// Writes every set under directory; returns the paths of the items.jsonl files, or an empty
// list (with a message on stderr) when something could not be written.
QStringList writeSets(const QString &directory, int itemsPerSet);

} // namespace syntheticsets
