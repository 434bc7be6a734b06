/*
 * Measures how often readers give the right text, a wrong one or none as more modules are damaged,
 * and how that changes when correction codewords are held in reserve. For each size and damage
 * level it encodes random numbers, spoils them, simulates noisy sampling and gives the same
 * sampled grid to the grid decoder with and without confidences, and for some trials to libdmtx.
 * Results are tallied for all reserves at once and printed as JSON lines, one per reader and
 * level, then as totals per size. A single generator feeds the whole study, so any change in the
 * draws alters every later trial.
 */
#include "MarginStudy.h"

#include "DamageSets.h"
#include "common/UinSymbol.h"
#include "decoder/CorrectionMargin.h"
#include "decoder/Ecc200Geometry.h"
#include "decoder/GridSoftDecoder.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <dmtx.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace marginstudy {
namespace {

constexpr int kReserves = 5; // 0 .. 4 correction codewords left unspent
// libdmtx is slow enough to be asked for every tenth trial only.
constexpr int kLibdmtxEvery = 10;
constexpr damagesets::Size kSizes[] = {{14, 14}, {16, 16}, {8, 32}};

// Index r of the arrays counts the readings that leave at least r correction codewords unspent.
// The counts are cumulative: a reading accepted with a reserve of 3 is also counted under 0, 1 and
// 2, so entries must not be added up across r.
struct Tally
{
    long long trials = 0;
    long long noReading = 0;
    std::array<long long, kReserves> right{};
    std::array<long long, kReserves> wrong{};
};

struct Sampled
{
    ModuleGrid grid;
    cv::Mat confidence; // 32F, 1 = sure
};

// Sampling as a reader sees it: every module's darkness with noise; a spoilt module reads
// confidently wrong half the time (a scratch, a blot) and in between the other half (a chip).
Sampled sample(const ModuleGrid &truth, const std::vector<std::pair<int, int>> &spoilt,
               std::mt19937_64 &rng)
{
    // An undamaged module changes side only if the noise exceeds 0.5, more than three standard
    // deviations, so nearly all wrong cells come from the spoilt list.
    std::normal_distribution<float> noise(0.0f, 0.15f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> darkness(size_t(truth.cells.size()));
    for (int i = 0; i < truth.cells.size(); ++i)
        darkness[size_t(i)] = float(truth.cells[i]) + noise(rng);
    for (const auto &[r, c] : spoilt) {
        const size_t i = size_t(r * truth.cols + c);
        const float flipped = 1.0f - float(truth.cells[int(i)]);
        // The in-between case lies from 0.3 to 0.7, on either side of the threshold, so the cell
        // may still come out right. Its confidence is at most 0.4.
        darkness[i] = unit(rng) < 0.5f ? flipped + noise(rng) : 0.3f + 0.4f * unit(rng);
    }
    Sampled out;
    out.grid = truth;
    out.confidence = cv::Mat(truth.rows, truth.cols, CV_32F);
    for (int i = 0; i < truth.cells.size(); ++i) {
        const float v = darkness[size_t(i)];
        out.grid.cells[i] = v > 0.5f ? 1 : 0;
        // Distance from the threshold, scaled to 0 to 1: darkness 0.95 gives a dark cell with
        // confidence 0.9, and 0.45 a light one with 0.1. Noise can push darkness past 0 or 1,
        // hence the clamp.
        out.confidence.at<float>(i / truth.cols, i % truth.cols) =
            std::clamp(std::abs(v - 0.5f) * 2.0f, 0.0f, 1.0f);
    }
    return out;
}

// Files one reading under every reserve it leaves room for. With a capacity of 10, 3 errors and 2
// erasures spend 8, so it counts for reserves 0, 1 and 2. A reading whose correction cannot be
// measured is set to capacity + 1 and appears in trials alone.
void count(Tally &tally, const GridDecodeResult &result, const QString &expected, int capacity)
{
    ++tally.trials;
    if (!result.ok) {
        ++tally.noReading;
        return;
    }
    // The one measure every reader is judged by, not the decoder's own account of its erasures.
    const std::optional<CorrectionUse> use = correctionOf(result);
    const int spent = use ? 2 * use->errors + use->erasures : capacity + 1;
    for (int reserve = 0; reserve < kReserves; ++reserve) {
        if (spent + reserve > capacity)
            continue;
        if (result.text == expected)
            ++tally.right[size_t(reserve)];
        else
            ++tally.wrong[size_t(reserve)];
    }
}

// libdmtx as it was used before the margin: whatever correction it finds.
QString rawLibdmtx(const QImage &image)
{
    // libdmtx works on these pixels without copying them, so grey must outlive the image object.
    // Locals are destroyed in reverse order, which frees the message, region and decoder before
    // the image and the pixels.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    std::unique_ptr<DmtxImage, void (*)(DmtxImage *)> dmtxImage(
        dmtxImageCreate(const_cast<unsigned char *>(grey.constBits()), grey.width(), grey.height(),
                        DmtxPack8bppK),
        [](DmtxImage *i) { dmtxImageDestroy(&i); });
    if (!dmtxImage)
        return {};
    // QImage pads its lines to a multiple of four bytes: 242 pixels take 244, and without the 2
    // given here each line would be read shifted against the last.
    dmtxImageSetProp(dmtxImage.get(), DmtxPropRowPadBytes, int(grey.bytesPerLine()) - grey.width());
    dmtxImageSetProp(dmtxImage.get(), DmtxPropImageFlip, DmtxFlipNone);
    std::unique_ptr<DmtxDecode, void (*)(DmtxDecode *)> decoder(
        dmtxDecodeCreate(dmtxImage.get(), 1), [](DmtxDecode *d) { dmtxDecodeDestroy(&d); });
    if (!decoder)
        return {};
    // Gives the region search 200 ms of real time, so what libdmtx finds can depend on the speed
    // and load of the machine, even with the same seed.
    DmtxTime deadline = dmtxTimeAdd(dmtxTimeNow(), 200);
    std::unique_ptr<DmtxRegion, void (*)(DmtxRegion *)> region(
        dmtxRegionFindNext(decoder.get(), &deadline), [](DmtxRegion *r) { dmtxRegionDestroy(&r); });
    if (!region)
        return {};
    // DmtxUndefined sets no limit on the number of corrections.
    std::unique_ptr<DmtxMessage, void (*)(DmtxMessage *)> message(
        dmtxDecodeMatrixRegion(decoder.get(), region.get(), DmtxUndefined),
        [](DmtxMessage *m) { dmtxMessageDestroy(&m); });
    if (!message)
        return {};
    return QString::fromLatin1(reinterpret_cast<const char *>(message->output),
                               int(message->outputIdx));
}

// A text read from a clean render of `read`: its correction is measured on that grid, which is
// exactly what the library sampled.
GridDecodeResult asResult(const QString &text, const ModuleGrid &read)
{
    // Text that is no UIN, or whose correction cannot be measured on this grid, leaves before ok
    // is set.
    GridDecodeResult result;
    if (!isUin(text))
        return result;
    const std::optional<CorrectionUse> use = measureCorrection(read, text);
    if (!use)
        return result;
    result.ok = true;
    result.text = text;
    result.correctedErrors = use->errors;
    result.erasures = use->erasures;
    result.measured = *use;
    return result;
}

QJsonObject line(const QString &size, const char *decoder, int k, const Tally &tally)
{
    QJsonObject out{{"size", size},
                    {"decoder", decoder},
                    {"k", k},
                    {"trials", tally.trials},
                    {"no_reading", tally.noReading}};
    for (int reserve = 0; reserve < kReserves; ++reserve) {
        out[QStringLiteral("right_r%1").arg(reserve)] = tally.right[size_t(reserve)];
        out[QStringLiteral("wrong_r%1").arg(reserve)] = tally.wrong[size_t(reserve)];
    }
    return out;
}

void addTo(Tally &sum, const Tally &part)
{
    for (int r = 0; r < kReserves; ++r) {
        sum.right[size_t(r)] += part.right[size_t(r)];
        sum.wrong[size_t(r)] += part.wrong[size_t(r)];
    }
    sum.trials += part.trials;
    sum.noReading += part.noReading;
}

std::string uinFor(std::mt19937_64 &rng)
{
    std::uniform_int_distribution<int> digit(0, 9);
    std::string text;
    while (text.size() < 16)
        text += char('0' + digit(rng));
    return text;
}

} // namespace

// Returns 2 as soon as a number cannot be encoded, after the lines already printed, and 0 when the
// study is complete.
int runMarginStudy(int trialsPerCell, unsigned long long seed)
{
    std::mt19937_64 rng(seed);
    for (const damagesets::Size &size : kSizes) {
        const QString sizeName = QStringLiteral("%1x%2").arg(size.rows).arg(size.cols);
        const int capacity = symbolTypeFor(size.rows, size.cols).ecCodewords;
        Tally hardAll, softAll, rawAll;
        for (int k = 2; k <= 40; k += 2) {
            Tally hard, soft, raw;
            for (int t = 0; t < trialsPerCell; ++t) {
                const QString text = QString::fromStdString(uinFor(rng));
                const ModuleGrid truth = testkit::encodeSymbol(text, size.rows, size.cols);
                if (truth.isEmpty())
                    return 2;
                const int kind = int(rng() % 3);
                const Sampled read =
                    sample(truth, damagesets::damagePattern(size, kind, k, rng), rng);
                const GridDecodeResult plain =
                    decodeModuleGridMat(read.grid, nullptr, false, false);
                const GridDecodeResult full =
                    decodeModuleGridMat(read.grid, &read.confidence, true, true);
                count(hard, plain, text, capacity);
                count(soft, full, text, capacity);
                // The libdmtx tally has fewer trials than the others, 20 where they have 200, so
                // rates must be taken against its own trials figure.
                if (t % kLibdmtxEvery == 0) {
                    // Renders the thresholded grid, not the true one, so libdmtx meets the same
                    // wrong modules as the other readers and asResult can measure its correction
                    // on that grid.
                    const QImage frame =
                        testkit::frameWith(testkit::renderGrid(read.grid, 5), QSize(240, 200), 150);
                    count(raw, asResult(rawLibdmtx(frame), read.grid), text, capacity);
                }
            }
            const auto print = [](const QJsonObject &o) {
                std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
            };
            print(line(sizeName, "hard", k, hard));
            print(line(sizeName, "soft", k, soft));
            print(line(sizeName, "libdmtx_unlimited", k, raw));
            addTo(hardAll, hard);
            addTo(softAll, soft);
            addTo(rawAll, raw);
        }
        // Works on a copy of the line. The totals are passed with k = 0 as a filler, which is
        // removed here because they span all damage levels.
        const auto total = [](QJsonObject o) {
            o.remove("k");
            o["summary"] = true;
            std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
        };
        total(line(sizeName, "hard", 0, hardAll));
        total(line(sizeName, "soft", 0, softAll));
        total(line(sizeName, "libdmtx_unlimited", 0, rawAll));
    }
    return 0;
}

} // namespace marginstudy
