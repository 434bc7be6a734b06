/*
 * Reads an items file line by line, turns the first frames of each item into up to three greyscale
 * views, and times a preprocess and decode pass of each strategy on each view. Results flow
 * upward: a strategy's outcome goes into the frame's JSON, sets flags for the item, and those
 * flags are added once per item to the tally of its class. Item lines are printed as the run goes,
 * while the table needs the finished tallies and so comes last.
 */
#include "Trace.h"

#include "decoder/BarcodeDecoder.h"
#include "decoder/EyepieceField.h"
#include "decoder/Preprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPolygonF>

#include <cstdio>
#include <map>
#include <vector>

namespace decodetrace {
namespace {

using dmx::PreprocessStrategy;

enum class Seen
{
    None,  // nothing of the symbol
    Grid,  // a module grid but no UIN
    Read,  // the expected UIN
    Wrong, // another UIN
};

const char *seenName(Seen seen)
{
    switch (seen) {
    case Seen::None:
        return "-";
    case Seen::Grid:
        return "grid";
    case Seen::Read:
        return "READ";
    case Seen::Wrong:
        return "WRONG";
    }
    // Reached only by a value outside the enumerators; it gives the function a result on every
    // path.
    return "?";
}

struct StrategyTrace
{
    Seen seen = Seen::None;
    double ms = 0;
};

// The views of one frame the strategies are run on.
enum View
{
    WholeFrame,
    DecoderCrop,
    SymbolCrop,
    // Sizes the arrays indexed by view, so it has to stay last.
    ViewCount
};
// Indexed by View, so the order must match the enumerators.
const char *viewNames[ViewCount] = {"frame", "decoder", "symbol"};

// The time covers preprocessing as well as decoding. A null prepared image skips the decoder and
// leaves an empty outcome, reported as None.
StrategyTrace traceStrategy(const QImage &grey, PreprocessStrategy strategy,
                            const QString &expected)
{
    QElapsedTimer timer;
    timer.start();
    const QImage prepared = preprocess(grey, strategy);
    const dmx::DecodeOutcome outcome = prepared.isNull()
                                           ? dmx::DecodeOutcome{}
                                           : BarcodeDecoder::defaultDecode(prepared, strategy);
    StrategyTrace t;
    t.ms = double(timer.nsecsElapsed()) / 1e6;
    // Text takes precedence over a grid. With an empty expected text, whatever is read counts as
    // Wrong, since non-empty text cannot equal it.
    if (!outcome.text.isEmpty())
        t.seen = outcome.text == expected ? Seen::Read : Seen::Wrong;
    else if (outcome.grid)
        t.seen = Seen::Grid;
    return t;
}

// The symbol's box padded by 40 % of its size, as a hand-made crop around it would be.
QRect symbolCrop(const QPolygonF &corners, const QRect &bounds)
{
    // The longer side sets the padding on all four sides: a 100 x 50 box at (200, 100) gets 40
    // pixels, giving 180 x 130 at (160, 60) before clipping to the frame.
    const QRectF box = corners.boundingRect();
    const double pad = 0.4 * std::max(box.width(), box.height());
    return box.adjusted(-pad, -pad, pad, pad).toAlignedRect().intersected(bounds);
}

struct ClassTally
{
    int items = 0;
    int roiFound = 0;                         // eyepiece crop made
    int roiCutsSymbol = 0;                    // ... that does not hold the whole symbol
    // An absent key means that no item was read by that pair.
    std::map<std::pair<int, int>, int> reads; // (view, strategy) -> items read
    int anyRead[ViewCount] = {};
    int wrong = 0;
};

} // namespace

// Returns 2 when the items file cannot be opened, otherwise 0, even if some frames fail to load.
int runTrace(const QString &itemsFile, int frames)
{
    QFile file(itemsFile);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(itemsFile));
        return 2;
    }
    const QDir base = QFileInfo(itemsFile).absoluteDir();
    const auto &strategies = dmx::strategyOrder();
    std::map<QString, ClassTally> tallies;

    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        const QJsonObject item = QJsonDocument::fromJson(line).object();
        const QString expected = item.value("expected").toString();
        const QString cls = item.value("class").toString(QStringLiteral("all"));
        QPolygonF corners;
        for (const QJsonValue &c : item.value("corners").toArray())
            corners << QPointF(c.toArray().at(0).toDouble(), c.toArray().at(1).toDouble());
        ClassTally &tally = tallies[cls];
        ++tally.items;

        // These flags live as long as the item, so a symbol read in several frames still counts
        // once.
        bool itemRead[ViewCount] = {};
        std::map<std::pair<int, int>, bool> itemReads;
        bool itemWrong = false, roiFound = false, roiCuts = false;
        QJsonArray frameLines;
        const QJsonArray paths = item.value("frames").toArray();
        for (int f = 0; f < std::min<int>(frames, int(paths.size())); ++f) {
            const QImage frame =
                QImage(base.filePath(paths.at(f).toString())).convertToFormat(QImage::Format_RGB32);
            // Conversion keeps a failed load null, so one check covers both. Skipped frames leave
            // a gap in the printed frame numbers.
            if (frame.isNull())
                continue;
            const QImage grey = frame.convertToFormat(QImage::Format_Grayscale8);
            const std::optional<QRect> roi = eyepieceRoi(frame);
            QJsonObject frameLine{{"frame", f}};
            if (roi) {
                roiFound = true;
                // Clipping the symbol to the crop leaves its bounding box unchanged only if
                // nothing is cut off: a symbol spanning x 450 to 550 in a crop ending at 500
                // shrinks and fails. Without corners the crop counts as holding it.
                const bool holds = corners.isEmpty() ||
                                   QPolygonF(QRectF(*roi)).intersected(corners).boundingRect() ==
                                       corners.boundingRect();
                // One frame with a cut symbol marks the whole item.
                roiCuts = roiCuts || !holds;
                frameLine["roi"] = QJsonArray{roi->x(), roi->y(), roi->width(), roi->height()};
                frameLine["roi_holds_symbol"] = holds;
            }
            QImage views[ViewCount];
            views[WholeFrame] = grey;
            // Without an eyepiece crop the view stays null and is left out of the frame's JSON,
            // instead of appearing as unread.
            views[DecoderCrop] = roi ? grey.copy(*roi) : QImage();
            if (!corners.isEmpty())
                views[SymbolCrop] = grey.copy(symbolCrop(corners, grey.rect()));
            for (int v = 0; v < ViewCount; ++v) {
                if (views[v].isNull())
                    continue;
                QJsonObject seen;
                for (size_t s = 0; s < strategies.size(); ++s) {
                    const StrategyTrace t = traceStrategy(views[v], strategies[s], expected);
                    seen[dmx::strategyName(strategies[s])] =
                        QStringLiteral("%1 %2ms").arg(seenName(t.seen)).arg(t.ms, 0, 'f', 0);
                    if (t.seen == Seen::Read) {
                        itemRead[v] = true;
                        itemReads[{v, int(s)}] = true;
                    }
                    // Independent of the read flags: an item can count as read by one strategy and
                    // wrong by another.
                    if (t.seen == Seen::Wrong)
                        itemWrong = true;
                }
                frameLine[viewNames[v]] = seen;
            }
            frameLines.append(frameLine);
        }
        // Each bool adds 0 or 1, so these totals are items, not frames.
        tally.roiFound += roiFound;
        tally.roiCutsSymbol += roiCuts;
        tally.wrong += itemWrong;
        for (int v = 0; v < ViewCount; ++v)
            tally.anyRead[v] += itemRead[v];
        // Only successful pairs were stored, so each adds one: strategy 2 reading the decoder crop
        // in frames 0 and 3 raises {1, 2} by 1.
        for (const auto &[key, read] : itemReads)
            tally.reads[key] += read;
        std::printf("%s\n", QJsonDocument(QJsonObject{{"id", item.value("id")},
                                                      {"class", cls},
                                                      {"notes", item.value("notes")},
                                                      {"frames", frameLines}})
                                .toJson(QJsonDocument::Compact)
                                .constData());
        // Makes each finished item visible at once when stdout is a pipe or file, where output is
        // otherwise held in a buffer.
        std::fflush(stdout);
    }

    // Per class: how many items any strategy reads in each view, and each strategy's share.
    std::printf("\nclass          items roi cut wrong | frame decoder symbol |");
    // Columns follow the strategy order, the same index the tallies use; longer names are cut to
    // nine characters.
    for (const auto s : strategies)
        std::printf(" %-9.9s", dmx::strategyName(s));
    std::printf("(frame/decoder/symbol)\n");
    for (const auto &[cls, t] : tallies) {
        std::printf("%-14s %5d %3d %3d %5d | %5d %7d %6d |", qPrintable(cls), t.items, t.roiFound,
                    t.roiCutsSymbol, t.wrong, t.anyRead[WholeFrame], t.anyRead[DecoderCrop],
                    t.anyRead[SymbolCrop]);
        for (size_t s = 0; s < strategies.size(); ++s) {
            // Looks the pair up without inserting, as the tally is const here; a missing pair
            // prints as 0.
            const auto count = [&](int v) {
                const auto it = t.reads.find({v, int(s)});
                return it == t.reads.end() ? 0 : it->second;
            };
            std::printf(" %2d/%2d/%2d", count(WholeFrame), count(DecoderCrop), count(SymbolCrop));
        }
        std::printf("\n");
    }
    return 0;
}

} // namespace decodetrace
