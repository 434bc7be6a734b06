/*
 * Turns a QImage into a grey view, has zxcompat::readBarcodes look for symbols in it and picks one
 * outcome from the returned list. The choice takes two passes over that list: error-free results
 * first, then results with an error, whose grid may still yield a UIN by a soft decode. resultText
 * and extractModuleGrid bring the library's text and pixels into the decoder's own form for both
 * passes. No state is kept between calls.
 */
#include "decoder/ZxingReader.h"

#include "decoder/CorrectionMargin.h"
#include "decoder/GridSoftDecoder.h"

namespace {

QString contentTypeName(ZXing::ContentType type)
{
    switch (type) {
    case ZXing::ContentType::Text:
        return QStringLiteral("Text");
    case ZXing::ContentType::Binary:
        return QStringLiteral("Binary");
    case ZXing::ContentType::Mixed:
        return QStringLiteral("Mixed");
    case ZXing::ContentType::GS1:
        return QStringLiteral("GS1");
    case ZXing::ContentType::ISO15434:
        return QStringLiteral("ISO15434");
    case ZXing::ContentType::UnknownECI:
        return QStringLiteral("UnknownECI");
    }
    return QStringLiteral("InvalidContentType");
}

quint8 errorKind(const ZXing::Error &error)
{
    switch (error.type()) {
    case ZXing::Error::Type::None:
        return 0;
    case ZXing::Error::Type::Format:
        return 1;
    case ZXing::Error::Type::Checksum:
        return 2;
    case ZXing::Error::Type::Unsupported:
        return 3;
    }
    // Reached only by a value outside the enumerators above, which gets its own code 4.
    return 4;
}

// Weight of an error when grids compete in selectZxingOutcome. It is separate from the errorKind
// codes, which are stored in the observation and imply no order.
int errorRank(const ZXing::Error &error)
{
    switch (error.type()) {
    case ZXing::Error::Type::Checksum:
        return 3;
    case ZXing::Error::Type::Format:
        return 2;
    case ZXing::Error::Type::Unsupported:
        return 1;
    default:
        return 0;
    }
}

} // namespace

QString stripGroupSeparator(QString text, bool gs1)
{
    // Drops one leading 0x1D and leaves later ones in place, so 0x1D "01" 0x1D "21" becomes "01"
    // 0x1D "21".
    if (gs1 && !text.isEmpty() && text.front() == QChar(0x1D))
        text.remove(0, 1);
    return text;
}

QString resultText(const zxcompat::Barcode &barcode)
{
    // The explicit length keeps NUL characters inside the text, where a plain C string would end.
    return stripGroupSeparator(
        QString::fromUtf8(barcode.text.data(), static_cast<qsizetype>(barcode.text.size())),
        barcode.contentType == ZXing::ContentType::GS1);
}

QString errorTypeName(const ZXing::Error &error)
{
    switch (error.type()) {
    case ZXing::Error::Type::None:
        return QStringLiteral("None");
    case ZXing::Error::Type::Format:
        return QStringLiteral("Format");
    case ZXing::Error::Type::Checksum:
        return QStringLiteral("Checksum");
    case ZXing::Error::Type::Unsupported:
        return QStringLiteral("Unsupported");
    }
    return QStringLiteral("Unknown");
}

DecodeMetadata resultMetadata(const zxcompat::Barcode &barcode)
{
    DecodeMetadata meta;
    meta.contentType = contentTypeName(barcode.contentType);
    meta.symbologyIdentifier = QString::fromStdString(barcode.symbologyIdentifier);
    meta.errorType = errorTypeName(barcode.error);
    // Without a sampled matrix the grid size keeps the defaults of DecodeMetadata.
    if (!barcode.symbol.empty()) {
        meta.gridRows = barcode.symbol.height;
        meta.gridColumns = barcode.symbol.width;
    }
    meta.errorFree = !barcode.error;
    return meta;
}

std::optional<GridObservation> extractModuleGrid(const zxcompat::Barcode &barcode)
{
    const zxcompat::SymbolMatrix &matrix = barcode.symbol;
    // SymbolMatrix::at checks no bounds, so a buffer shorter than width times height is refused
    // here. The product is formed in 64 bits so that it cannot wrap.
    if (matrix.empty() ||
        static_cast<qint64>(matrix.pixels.size()) < qint64(matrix.width) * matrix.height)
        return std::nullopt;
    GridObservation observation;
    observation.grid.rows = matrix.height;
    observation.grid.cols = matrix.width;
    observation.grid.cells = QByteArray(matrix.height * matrix.width, 0);
    // Pixels use 0 for dark, cells use 1, so the value is flipped. Both are row-major: row 2,
    // column 3 of an 18 wide matrix is index 39 in each.
    for (int r = 0; r < matrix.height; ++r)
        for (int c = 0; c < matrix.width; ++c)
            observation.grid.cells[r * matrix.width + c] = matrix.at(c, r) == 0 ? 1 : 0;
    for (int i = 0; i < 4; ++i)
        observation.corners[i] = QPointF(barcode.position[i].x, barcode.position[i].y);
    observation.errorKind = errorKind(barcode.error);
    observation.orientation = barcode.orientation;
    observation.mirrored = barcode.isMirrored;
    return observation;
}

dmx::DecodeOutcome selectZxingOutcome(const std::vector<zxcompat::Barcode> &results)
{
    // An error-free read whose text is no UIN is skipped here and again in the second loop, so its
    // grid is never offered as the best one.
    for (const zxcompat::Barcode &barcode : results) {
        if (barcode.error)
            continue;
        const QString text = resultText(barcode);
        if (isUin(text)) {
            dmx::DecodeOutcome outcome{text, false, extractModuleGrid(barcode),
                                       resultMetadata(barcode), std::nullopt};
            // The library tells nothing of its correction: measured on the matrix sampled
            // where it found the symbol.
            if (outcome.grid)
                outcome.correction = measureCorrection(outcome.grid->grid, text);
            return outcome;
        }
    }

    std::optional<GridObservation> bestGrid;
    std::optional<DecodeMetadata> bestMetadata;
    qint64 bestScore = -1;
    for (const zxcompat::Barcode &barcode : results) {
        if (!barcode.error)
            continue;
        std::optional<GridObservation> observation = extractModuleGrid(barcode);
        if (observation) {
            const ModuleGrid &grid = observation->grid;
            // One long side is enough: 8x18 stays, 12x12 goes.
            if (grid.rows >= 14 || grid.cols >= 14) {
                // The error rank outweighs the area for any grid below a million cells: 18x18 with
                // a checksum error scores 3000324 and beats 26x26 with a format error at 2000676.
                // On a tie the earlier result stays.
                const qint64 score =
                    qint64(grid.rows) * grid.cols + 1000000LL * errorRank(barcode.error);
                if (score > bestScore) {
                    bestScore = score;
                    bestGrid = observation;
                    bestMetadata = resultMetadata(barcode);
                }
            } else {
                observation.reset(); // too small to be one of ours
            }
        }

        QString text = resultText(barcode);
        std::optional<CorrectionUse> correction;
        // A soft decode replaces the text only if it had at least one erasure, carries no FNC1
        // prefix and starts with 643, on top of passing isUin.
        if (!isUin(text) && observation && isBinaryGrid(observation->grid)) {
            const GridDecodeResult soft = decodeModuleGrid(observation->grid, nullptr, true, true);
            if (soft.ok && !soft.fnc1Prefix && soft.erasures >= 1 &&
                soft.text.startsWith(QLatin1String("643")) && isUin(soft.text)) {
                text = soft.text;
                correction = correctionOf(soft);
            }
        }
        // The first UIN ends the search whatever its score, which matters only for the grid
        // returned without text. A grid dropped as too small leaves observation empty, and then no
        // correction is measured.
        if (isUin(text)) {
            if (!correction && observation)
                correction = measureCorrection(observation->grid, text);
            return {text, true, observation, resultMetadata(barcode), correction};
        }
    }
    return {QString(), false, bestGrid, bestMetadata, std::nullopt};
}

dmx::DecodeOutcome decodeWithZxing(const QImage &image, int locateMillis)
{
    const QImage grey = image.format() == QImage::Format_Grayscale8
                            ? image
                            : image.convertToFormat(QImage::Format_Grayscale8);
    // A failed conversion yields a null image too, so this covers it along with empty input.
    if (grey.isNull() || grey.width() < 1 || grey.height() < 1)
        return {};

    zxcompat::ReaderOptions options;
    options.tryHarder = true;
    options.tryRotate = true;
    options.tryInvert = true;
    options.tryDownscale = true;
    options.textMode = zxcompat::TextMode::Plain;
    options.maxNumberOfSymbols = 12;
    // The second pass of selectZxingOutcome works only on results that carry an error, so they
    // have to be asked for.
    options.returnErrors = true;
    options.locateBudgetMs = locateMillis;

    // QImage pads its rows to four bytes, so a 101 pixel wide grey image normally has a stride of
    // 104. Using the width would shift each row against the last.
    const int stride =
        grey.bytesPerLine() > 0 ? static_cast<int>(grey.bytesPerLine()) : grey.width();
    // The view borrows the pixels of grey, which has to stay alive until readBarcodes returns.
    const zxcompat::GreyView view{grey.constBits(), grey.width(), grey.height(), stride};
    return selectZxingOutcome(zxcompat::readBarcodes(view, options));
}
