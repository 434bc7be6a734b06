#pragma once

#include "decoder/DecodeRecords.h"
#include "decoder/ZxingCompat.h"

#include <QImage>

#include <optional>
#include <vector>

// Reads DataMatrix UINs with zxing-cpp: clean symbols first, then UINs salvaged from symbols
// read with errors (their own text or a soft re-decode of their grid); with nothing readable
// the most promising grid is still returned for fusion and the overlay.
dmx::DecodeOutcome decodeWithZxing(const QImage &image);

// The selection among the reader's results, in the reader's order.
dmx::DecodeOutcome selectZxingOutcome(const std::vector<zxcompat::Barcode> &results);

QString resultText(const zxcompat::Barcode &barcode);
QString stripGroupSeparator(QString text, bool gs1);
QString errorTypeName(const ZXing::Error &error);
DecodeMetadata resultMetadata(const zxcompat::Barcode &barcode);
std::optional<GridObservation> extractModuleGrid(const zxcompat::Barcode &barcode);
