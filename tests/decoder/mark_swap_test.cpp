// Mark A goes under the lens and does not read at once; mark B takes its place before anything is
// confirmed. Nothing of A may be confirmed on B's frames, whatever path gathered it, and B is
// confirmed once B reads.

#include "decoder/BarcodeDecoder.h"

#include "DecoderLooks.h"
#include "DecoderTestKit.h"
#include "common/FormScratch.h"
#include "common/NeighbourScratch.h"
#include "common/UinSymbol.h"
#include "decoder/CorrectionMargin.h"
#include "decoder/Ecc200Geometry.h"
#include "decoder/FrameStack.h"
#include "decoder/ModuleFusion.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QPainter>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

using namespace testkit;

namespace {

const QString MarkA = QStringLiteral("6431000000012345");
const QString NextToA = QStringLiteral("6431000000012346");
const QString Unrelated = QStringLiteral("5502274452345991");

constexpr qint64 FrameIntervalMs = 400;
constexpr int BaseA = 60;
constexpr int BaseC = 110;
constexpr int BaseB = 160;
constexpr int NoiseRow = 400;

struct SymbolSize
{
    int rows, cols;
};
const SymbolSize Sizes[] = {{14, 14}, {16, 16}, {8, 32}};

int capacityOf(const SymbolSize &size)
{
    return symbolTypeFor(size.rows, size.cols).ecCodewords;
}

// The grid with half the bits of the given codewords inverted.
ModuleGrid spoiltGrid(ModuleGrid grid, const std::vector<int> &codewords)
{
    Codewords words = extractCodewords(grid);
    for (const int p : codewords)
        words[size_t(p) % words.size()] ^= 0x0F;
    placeCodewords(grid, symbolTypeFor(grid.rows, grid.cols).symbolType, words);
    return grid;
}

// The symbol of `text` with half the bits of the given codewords inverted.
ModuleGrid spoilt(const QString &text, const SymbolSize &size, const std::vector<int> &codewords)
{
    return spoiltGrid(encodeSymbol(text, size.rows, size.cols), codewords);
}

// Frame k of a look at the mark drawn with grey `base`: its grey tells the mark and the frame, and
// a small dark speck of its own (noise that no other frame shares) tells one camera frame from the
// frame stack's median.
QImage lookFrame(int base, int k)
{
    const int grey = base + k;
    QImage frame(640, 480, QImage::Format_RGB32);
    frame.fill(qRgb(grey, grey, grey));
    QPainter painter(&frame);
    // The same checkers in every frame, for the stack to align the frames by.
    for (int y = 100; y < 300; y += 40)
        for (int x = 40; x < 600; x += 40)
            if ((x / 40 + y / 40) % 2 == 0)
                painter.fillRect(QRect(x, y, 40, 40), QColor(grey + 60, grey + 60, grey + 60));
    painter.fillRect(QRect(20 + 12 * k, NoiseRow - 3, 6, 6), Qt::black);
    return frame;
}

QImage lookFrame(bool markB, int k)
{
    return lookFrame(markB ? BaseB : BaseA, k);
}

bool showsB(const QImage &image)
{
    return qGray(image.pixel(0, 0)) >= BaseB - 20;
}

bool showsC(const QImage &image)
{
    return !showsB(image) && qGray(image.pixel(0, 0)) >= BaseC - 20;
}

int frameOf(const QImage &image)
{
    return qGray(image.pixel(0, 0)) - (showsB(image) ? BaseB : showsC(image) ? BaseC : BaseA);
}

// Every speck is in one frame only: the median of a stack of frames has none.
bool isStackMedian(const QImage &image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    const uchar *line = grey.constScanLine(NoiseRow);
    for (int x = 0; x < grey.width(); ++x) {
        if (line[x] < 30)
            return false;
    }
    return true;
}

dmx::DecodeOutcome gridOnly(const ModuleGrid &grid)
{
    dmx::DecodeOutcome outcome;
    outcome.grid = observed(grid);
    return outcome;
}

dmx::DecodeOutcome reading(const QString &text, const SymbolSize &size, bool partial,
                           std::optional<ModuleGrid> grid = std::nullopt)
{
    dmx::DecodeOutcome outcome = uinOutcome(text, partial);
    outcome.correction = CorrectionUse{partial ? 1 : 0, 0, capacityOf(size)};
    if (grid)
        outcome.grid = observed(*grid);
    return outcome;
}

// `text` with the digit pair at `pair` (0..7) replaced by 77: a reader's slip.
QString slipped(const QString &text, int pair)
{
    QString out = text;
    out.replace(2 * pair, 2, QStringLiteral("77"));
    return out;
}

// A decoder on scripted readers whose clock moves one frame interval per frame; frames
// 0..marksA-1 show A, the rest B.
struct SwapLook
{
    ScriptedDecode script;
    std::atomic<qint64> nowMs{10000};
    std::unique_ptr<BarcodeDecoder> decoder;
    std::unique_ptr<QSignalSpy> found;
    QStringList texts;

    SwapLook()
    {
        decoder = std::make_unique<BarcodeDecoder>(2, nullptr, script.function());
        decoder->setAutoEyepieceRoi(false);
        decoder->setClock([this] { return nowMs.load(); });
        // No neural search: these looks go through the library readers' paths.
        decoder->setNeuralDetectorFactory([] { return nullptr; });
        found = std::make_unique<QSignalSpy>(decoder.get(), &BarcodeDecoder::barcodeFound);
        decoder->start();
    }
    ~SwapLook()
    {
        script.releaseAll();
        decoder.reset();
    }

    // Feeds the frames; returns the frame (index) each confirmation came with.
    std::vector<int> feed(int marksA, int total)
    {
        std::vector<int> shownWith;
        for (int k = 0; k < total; ++k) {
            decoder->processPriorityFrame(lookFrame(k >= marksA, k));
            decoder->waitForIdle();
            deliverReports(*decoder);
            nowMs += FrameIntervalMs;
        }
        for (const QList<QVariant> &signal : *found) {
            texts << signal.at(0).toString();
            shownWith.push_back(showsB(signal.at(1).value<QImage>())
                                    ? frameOf(signal.at(1).value<QImage>())
                                    : -1 - frameOf(signal.at(1).value<QImage>()));
        }
        return shownWith;
    }
};

struct SwapCase
{
    SymbolSize size;
    QString markB;
};

std::vector<SwapCase> swapCases(bool withUnrelated)
{
    std::vector<SwapCase> cases;
    for (const SymbolSize &size : Sizes) {
        cases.push_back({size, NextToA});
        if (withUnrelated)
            cases.push_back({size, Unrelated});
    }
    return cases;
}

std::string nameOf(const SwapCase &c)
{
    return std::to_string(c.size.rows) + "x" + std::to_string(c.size.cols) + " B " +
           c.markB.toStdString();
}

} // namespace

// Two frames of A with a few codewords spoilt, grids only; then B's grids. The majority of A's
// two and B's first is A: it must not be confirmed on B's frame, and B's own grids confirm B.
TEST(MarkSwap, FusionNeverConfirmsTheMarkBeforeOnTheNextOne)
{
    for (const SwapCase &c : swapCases(true)) {
        SCOPED_TRACE(nameOf(c));
        SwapLook look;
        look.script.script(PreprocessStrategy::Raw, [&c](const QImage &image) {
            const int k = frameOf(image);
            if (!showsB(image))
                return gridOnly(spoilt(MarkA, c.size, {1 + k, 4 + 2 * k}));
            return gridOnly(spoilt(c.markB, c.size, {k % 4}));
        });
        look.feed(2, 9);
        EXPECT_EQ(look.texts, QStringList{c.markB});
    }
}

// Five frames of A that no reader reads alone, then B: the frame stack's median of A's five and
// B's first reads A, which must not be confirmed on B's frame, whether or not B's readers
// sampled a grid of B. B is confirmed when it reads.
TEST(MarkSwap, FrameStackNeverConfirmsTheMarkBeforeOnTheNextOne)
{
    for (const SwapCase &c : swapCases(true)) {
        for (const bool gridOfB : {true, false}) {
            SCOPED_TRACE(nameOf(c) + (gridOfB ? " with B's grid" : " nothing of B"));
            SwapLook look;
            look.script.script(PreprocessStrategy::LibDmtx, [&c](const QImage &image) {
                if (!isStackMedian(image))
                    return dmx::DecodeOutcome{};
                return reading(showsB(image) ? c.markB : MarkA, c.size, false);
            });
            look.script.script(PreprocessStrategy::Raw, [&c, gridOfB](const QImage &image) {
                const int k = frameOf(image);
                if (!showsB(image))
                    return dmx::DecodeOutcome{};
                if (k >= 8)
                    return reading(c.markB, c.size, false,
                                   encodeSymbol(c.markB, c.size.rows, c.size.cols));
                return gridOfB ? gridOnly(spoilt(c.markB, c.size, {k})) : dmx::DecodeOutcome{};
            });
            const std::vector<int> shownWith = look.feed(5, 10);
            EXPECT_EQ(look.texts, QStringList{c.markB});
            for (const int k : shownWith)
                EXPECT_GE(k, 0) << "confirmed on a frame of A";
        }
    }
}

// Partial readings of A, each with a slip in another digit pair, one of them with A's grid; then
// a partial reading of B (A+1) with B's grid. The positional vote over the four is A: it must
// not be confirmed on B's frame. B's further readings confirm B.
TEST(MarkSwap, PositionalVoteNeverConfirmsTheMarkBeforeOnTheNextOne)
{
    for (const SwapCase &c : swapCases(false)) {
        SCOPED_TRACE(nameOf(c));
        SwapLook look;
        look.script.script(PreprocessStrategy::Raw, [&c](const QImage &image) {
            const int k = frameOf(image);
            if (!showsB(image))
                return reading(slipped(MarkA, 3 + k), c.size, true,
                               k == 0 ? std::optional(spoilt(MarkA, c.size, {2})) : std::nullopt);
            return reading(c.markB, c.size, true, spoilt(c.markB, c.size, {k % 3}));
        });
        look.feed(3, 8);
        EXPECT_EQ(look.texts, QStringList{c.markB});
    }
}

// The codeword measures that tell two marks from damage of one. Two frames of one mark, each
// spoilt in one codeword more than half the capacity, lie within the fusion's reach of each other,
// and each still shows the mark's text; an unrelated UIN's grid lies beyond that reach, and no
// other UIN's clean symbol comes within the text's correction codewords.
TEST(MarkSwap, GridsOfTwoMarksLieFartherApartThanDamageOfOne)
{
    for (const SymbolSize &size : Sizes) {
        SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
        const int spoiltEach = capacityOf(size) / 2 + 1;
        std::vector<int> first, second;
        for (int i = 0; i < spoiltEach; ++i) {
            first.push_back(i);
            second.push_back(spoiltEach + i);
        }
        const ModuleGrid a1 = spoilt(MarkA, size, first);
        const ModuleGrid a2 = spoilt(MarkA, size, second);
        EXPECT_LE(codewordDistance(a1, a2), farCodewords(a1));
        EXPECT_GT(codewordDistance(a1, spoilt(Unrelated, size, {0})), farCodewords(a1));

        const std::optional<CorrectionUse> own = measureCorrection(a2, MarkA);
        ASSERT_TRUE(own);
        EXPECT_LT(own->errors, own->capacity);
        for (const QString &other : {NextToA, Unrelated}) {
            const std::optional<CorrectionUse> measured =
                measureCorrection(encodeSymbol(other, size.rows, size.cols), MarkA);
            ASSERT_TRUE(measured);
            EXPECT_GT(measured->errors, measured->capacity) << other.toStdString();
        }
    }
}

// In module fusion a grid within the module limit but too far in codewords starts a new history
// at once; a grid of the same mark joins it.
TEST(MarkSwap, FusionStartsOverOnAGridOfAnotherMark)
{
    for (const SymbolSize &size : Sizes) {
        SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
        ModuleFusion fusion;
        fusion.reset(1);
        EXPECT_TRUE(fusion.attemptFusion(spoilt(MarkA, size, {1}), 1, 0).accepted);
        EXPECT_FALSE(fusion.attemptFusion(spoilt(MarkA, size, {2, 3}), 1, 10).restarted);
        const ModuleFusion::FusionResult next =
            fusion.attemptFusion(spoilt(Unrelated, size, {0}), 1, 20);
        EXPECT_TRUE(next.accepted);
        EXPECT_TRUE(next.restarted);
        EXPECT_FALSE(next.fused);
        EXPECT_EQ(fusion.history.size(), 1u);
    }
}

namespace {

// A camera-like frame of the grid with a little sensor noise.
QImage noisyRender(const ModuleGrid &grid, unsigned seed)
{
    QImage frame = frameWith(renderGrid(grid, 6), QSize(288, 208), 150)
                       .convertToFormat(QImage::Format_Grayscale8);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    for (int y = 0; y < frame.height(); ++y) {
        uchar *line = frame.scanLine(y);
        for (int x = 0; x < frame.width(); ++x)
            line[x] = uchar(std::clamp(int(std::lround(line[x] + noise(rng))), 0, 255));
    }
    return frame.convertToFormat(QImage::Format_RGB32);
}

// Two frames of A, each spoilt in `beyond` codewords of its own, then B (A+1): its first frame
// spoilt in `beyond` more, the next ones in one codeword.
std::vector<ModuleGrid> swapGrids(const SymbolSize &size, int beyond)
{
    std::vector<int> first, second, third;
    for (int i = 0; i < beyond; ++i) {
        first.push_back(i);
        second.push_back(beyond + i);
        third.push_back(2 * beyond + i);
    }
    return {spoilt(MarkA, size, first), spoilt(MarkA, size, second), spoilt(NextToA, size, third),
            spoilt(NextToA, size, {1}), spoilt(NextToA, size, {2}),  spoilt(NextToA, size, {3})};
}

// Feeds the grids' frames as priority frames, one frame interval apart, until one is confirmed.
void feedUntilFound(BarcodeDecoder &decoder, std::atomic<qint64> &nowMs, const QSignalSpy &found,
                    const std::vector<ModuleGrid> &grids,
                    const std::function<QImage(const ModuleGrid &, size_t)> &render)
{
    for (size_t k = 0; k < grids.size() && found.isEmpty(); ++k) {
        decoder.processPriorityFrame(render(grids[k], k));
        decoder.waitForIdle();
        deliverReports(decoder);
        nowMs += FrameIntervalMs;
    }
}

} // namespace

// The library readers on rendered frames: two frames of A, each spoilt beyond its correction in
// other codewords, then B (A+1), its first frame spoilt beyond its correction too and the next
// ones lightly. Fused, A's two grids and B's first read A; it must not be confirmed on B's frame.
TEST(MarkSwap, RealReadersNeverConfirmTheMarkBeforeOnTheNextOne)
{
    for (const SymbolSize &size : Sizes) {
        SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
        const std::vector<ModuleGrid> grids = swapGrids(size, capacityOf(size) / 2 + 1);
        BarcodeDecoder decoder(2);
        decoder.setAutoEyepieceRoi(false);
        decoder.setNeuralDetectorFactory([] { return nullptr; });
        std::atomic<qint64> nowMs{10000};
        decoder.setClock([&nowMs] { return nowMs.load(); });
        QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
        decoder.start();
        feedUntilFound(decoder, nowMs, found, grids, [](const ModuleGrid &grid, size_t k) {
            return noisyRender(grid, unsigned(k + 1));
        });
        EXPECT_EQ(foundTexts(found), QStringList{NextToA});
        decoder.stop();
    }
}

// The neural detector's grids: two frames of A, each spoilt beyond the margin in other codewords,
// then B (A+1), its first frame spoilt beyond the margin too, the next ones lightly. Fused, the
// three neural grids read A; it must not be confirmed on B's frame, and B's own readings confirm
// B.
TEST(MarkSwap, NeuralGridsNeverConfirmTheMarkBeforeOnTheNextOne)
{
    for (const SymbolSize &size : Sizes) {
        SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
        const std::vector<ModuleGrid> grids = swapGrids(size, capacityOf(size) / 2);
        NeuralLook look;
        for (size_t k = 0; k < grids.size() && look.found.isEmpty(); ++k)
            look.show(grids[k]);
        EXPECT_EQ(foundTexts(look.found), QStringList{NextToA});
    }
}

namespace {

// The next item of a batch, B = A + step, with a fixed scratch that puts each of its frames
// fromB codewords from B (beyond B's margin) and fromA from A (within A's capacity): nearer B.
struct ScratchDistance
{
    int fromA, fromB;
};

// Per size: one codeword past B's margin and one short of A's capacity; as near A as the search
// for a nearer UIN is complete, B one nearer; and past that range, where it is not.
std::vector<ScratchDistance> scratchDistances(const SymbolSize &size)
{
    const int capacity = capacityOf(size);
    std::vector<ScratchDistance> out{{capacity - 1, marginErrorLimit(capacity) + 1},
                                     {(2 * capacity + 1) / 3, (2 * capacity + 1) / 3 - 1}};
    if (size.rows == 14)
        out.insert(out.end(), {{9, 8}, {9, 7}, {8, 7}});
    else if (size.rows == 16)
        out.insert(out.end(), {{11, 9}, {11, 8}, {10, 9}, {10, 8}});
    else
        out.insert(out.end(), {{10, 8}, {10, 7}, {9, 8}, {9, 7}});
    return out;
}

enum class Order
{
    AB,  // a short look at A, then B
    ABA, // A comes back after B, within its margin
    ACB, // a short look at A, then two frames of C = A + 2 * step that do not read, then B
};

struct ScratchCase
{
    SymbolSize size;
    qulonglong step;
    ScratchDistance distance;
    int framesA; // a short look at A: fewer frames than fusion needs, or one fewer than the stack
    Order order;
    // Marks solved so that B's frame lies within A's reach in another form, A's frames showing A
    // in that form; else A is MarkA and B = A + step.
    const FormScratch *solved = nullptr;
};

std::vector<ScratchCase> scratchCases(const SymbolSize &size, Order order)
{
    std::vector<ScratchCase> cases;
    for (const ScratchDistance &distance : scratchDistances(size))
        for (const qulonglong step : {1ULL, 10ULL, 100ULL})
            for (const int framesA : {2, 5})
                cases.push_back({size, step, distance, framesA, order});
    return cases;
}

std::string nameOf(const ScratchCase &c)
{
    const char *orders[] = {"", ", A again", ", C between"};
    return std::to_string(c.size.rows) + "x" + std::to_string(c.size.cols) + " +" +
           std::to_string(c.step) + " " + std::to_string(c.distance.fromA) + " from A" +
           (c.solved ? " in form " + std::to_string(c.solved->form) : std::string()) + " " +
           std::to_string(c.distance.fromB) + " from B, after " + std::to_string(c.framesA) +
           " of A" + orders[int(c.order)];
}

constexpr int ScratchedFramesB = 6;
constexpr int FramesC = 2;

QString markAOf(const ScratchCase &c)
{
    return c.solved ? c.solved->markA : MarkA;
}

QString markBOf(const ScratchCase &c)
{
    return c.solved ? c.solved->markB : uinPlus(MarkA, c.step);
}

QString markCOf(const ScratchCase &c)
{
    return uinPlus(markAOf(c), 2 * c.step);
}

ModuleGrid scratchedGridOf(const ScratchCase &c)
{
    if (c.solved)
        return c.solved->scratched;
    return scratchedToward(markBOf(c), MarkA, c.size.rows, c.size.cols, c.distance.fromB,
                           c.distance.fromA);
}

int firstFrameOfB(const ScratchCase &c)
{
    return c.framesA + (c.order == Order::ACB ? FramesC : 0);
}

// The grey base of the mark frame k of a scratch case shows.
int scratchBaseAt(const ScratchCase &c, int k)
{
    if (k >= c.framesA && k < firstFrameOfB(c))
        return BaseC;
    return k >= firstFrameOfB(c) && k < firstFrameOfB(c) + ScratchedFramesB ? BaseB : BaseA;
}

// The text of the mark a frame of a scratch case shows: the only one it may be confirmed with.
QString markShownBy(const ScratchCase &c, const QImage &image)
{
    return showsB(image) ? markBOf(c) : showsC(image) ? markCOf(c) : markAOf(c);
}

// Feeds a scratch case's frames; returns the frame each confirmation came with.
std::vector<QImage> feedScratch(SwapLook &look, const ScratchCase &c)
{
    const int total = firstFrameOfB(c) + ScratchedFramesB + (c.order == Order::ABA ? 4 : 0);
    std::vector<QImage> shownWith;
    for (int k = 0; k < total; ++k) {
        look.decoder->processPriorityFrame(lookFrame(scratchBaseAt(c, k), k));
        look.decoder->waitForIdle();
        deliverReports(*look.decoder);
        look.nowMs += FrameIntervalMs;
    }
    for (const QList<QVariant> &signal : *look.found) {
        look.texts << signal.at(0).toString();
        shownWith.push_back(signal.at(1).value<QImage>());
    }
    return shownWith;
}

// Every confirmation of a scratch case came with a frame of the mark it names.
void expectEachShownWithItsMark(const SwapLook &look, const ScratchCase &c,
                                const std::vector<QImage> &shownWith)
{
    for (size_t i = 0; i < shownWith.size(); ++i)
        EXPECT_EQ(look.texts[qsizetype(i)], markShownBy(c, shownWith[i]))
            << "confirmed with frame " << frameOf(shownWith[i]);
}

// A's frames of a scratch case. Before B: each spoilt past A's margin, in the codewords where B's
// scratched symbol differs from A, one module each where B agrees with A, another module in
// every frame: the module majority of A's frames and B's is A's symbol. When A comes back:
// within A's margin.
ModuleGrid scratchCaseGridOfA(const ScratchCase &c, const ModuleGrid &scratched, int k)
{
    // A solved pair's frames show A in the form in which B's frame comes near it.
    const int form = c.solved ? c.solved->form : 0;
    ModuleGrid grid = c.solved ? gridInForm(c.solved->viewOfA, form)
                               : encodeSymbol(MarkA, c.size.rows, c.size.cols);
    if (k >= c.framesA)
        return gridFromForm(spoiltGrid(grid, {k % 4}), form);
    const int type = symbolTypeFor(c.size.rows, c.size.cols).symbolType;
    Codewords words = extractCodewords(grid);
    const Codewords ofB = extractCodewords(gridInForm(scratched, form));
    int left = marginErrorLimit(capacityOf(c.size)) + 1;
    for (size_t p = 0; p < words.size() && left > 0; ++p) {
        int agreeing = 0;
        for (int bit = 0; bit < 8 && words[p] != ofB[p]; ++bit) {
            if (((words[p] ^ ofB[p]) >> bit & 1) == 0 && agreeing++ == k) {
                words[p] ^= std::uint8_t(1 << bit);
                --left;
                break;
            }
        }
    }
    placeCodewords(grid, type, words);
    return gridFromForm(grid, form);
}

// C's frames: spoilt one codeword past C's margin, other codewords in each frame.
ModuleGrid scratchCaseGridOfC(const ScratchCase &c, int k)
{
    std::vector<int> codewords;
    for (int i = 0; i <= marginErrorLimit(capacityOf(c.size)); ++i)
        codewords.push_back(3 * k + i);
    return spoilt(markCOf(c), c.size, codewords);
}

// The scratched-neighbour looks of one symbol size and order of marks.
class ScratchedNeighbour : public testing::TestWithParam<std::tuple<SymbolSize, Order>>
{
protected:
    std::vector<ScratchCase> cases() const
    {
        return scratchCases(std::get<0>(GetParam()), std::get<1>(GetParam()));
    }
};

std::string scratchLooksName(const testing::TestParamInfo<std::tuple<SymbolSize, Order>> &info)
{
    const SymbolSize size = std::get<0>(info.param);
    const char *orders[] = {"AB", "ABA", "ACB"};
    return std::to_string(size.rows) + "x" + std::to_string(size.cols) + "_" +
           orders[int(std::get<1>(info.param))];
}

} // namespace

INSTANTIATE_TEST_SUITE_P(MarkSwap, ScratchedNeighbour,
                         testing::Combine(testing::ValuesIn(Sizes),
                                          testing::Values(Order::AB, Order::ABA, Order::ACB)),
                         scratchLooksName);

// The scratch is exact, and the search for a nearer UIN finds B wherever it is complete.
TEST(MarkSwap, ScratchedNeighbourLiesNearerItsOwnMark)
{
    std::vector<ScratchCase> cases;
    for (const SymbolSize &size : Sizes)
        for (const ScratchCase &c : scratchCases(size, Order::AB))
            if (c.framesA == 2)
                cases.push_back(c);
    for (const ScratchCase &c : cases) {
        SCOPED_TRACE(nameOf(c));
        const ModuleGrid grid = scratchedGridOf(c);
        const std::optional<CorrectionUse> fromB = measureCorrection(grid, markBOf(c));
        const std::optional<CorrectionUse> fromA = measureCorrection(grid, MarkA);
        ASSERT_TRUE(fromB && fromA);
        EXPECT_EQ(fromB->errors, c.distance.fromB);
        EXPECT_EQ(fromA->errors, c.distance.fromA);
        EXPECT_FALSE(withinCorrectionMargin(*fromB));
        EXPECT_LT(fromA->errors, fromA->capacity);
        EXPECT_FALSE(showsAnotherUin(grid, markBOf(c)));
        // Complete, or B within the reach the search has further out.
        if (nearerUinSearchComplete(*fromA) ||
            2 * fromB->errors <= 2 * fromA->capacity + 1 - fromA->errors) {
            EXPECT_TRUE(showsAnotherUin(grid, MarkA));
        }
    }
}

namespace {

// Fusion's looks: every confirmation names the mark its frame shows.
void expectFusionNeverConfirmsTheMarkBefore(const std::vector<ScratchCase> &cases)
{
    for (const ScratchCase &c : cases) {
        SCOPED_TRACE(nameOf(c));
        SwapLook look;
        const ModuleGrid scratched = scratchedGridOf(c);
        look.script.script(PreprocessStrategy::Raw, [&c, &scratched](const QImage &image) {
            if (showsB(image))
                return gridOnly(scratched);
            if (showsC(image))
                return gridOnly(scratchCaseGridOfC(c, frameOf(image)));
            return gridOnly(scratchCaseGridOfA(c, scratched, frameOf(image)));
        });
        expectEachShownWithItsMark(look, c, feedScratch(look, c));
    }
}

// The frame stack's looks: nothing is confirmed.
void expectFrameStackNeverConfirmsTheMarkBefore(const std::vector<ScratchCase> &cases)
{
    for (const ScratchCase &c : cases) {
        if (c.framesA != 5)
            continue;
        SCOPED_TRACE(nameOf(c));
        SwapLook look;
        const ModuleGrid scratched = scratchedGridOf(c);
        look.script.script(PreprocessStrategy::LibDmtx, [&c](const QImage &image) {
            if (!isStackMedian(image))
                return dmx::DecodeOutcome{};
            return reading(markAOf(c), c.size, false);
        });
        look.script.script(PreprocessStrategy::Raw, [&scratched](const QImage &image) {
            return showsB(image) ? gridOnly(scratched) : dmx::DecodeOutcome{};
        });
        feedScratch(look, c);
        EXPECT_TRUE(look.texts.isEmpty());
    }
}

} // namespace

// A short look at A, then B's scratched grids (A again within its margin, or C's unread frames
// before B, in two thirds of the cases): nothing is confirmed on B's frames, however far past
// the nearer-UIN search's complete range they lie. Fused, A's grids and B's first read A.
TEST_P(ScratchedNeighbour, FusionNeverConfirmsTheMarkBefore)
{
    expectFusionNeverConfirmsTheMarkBefore(cases());
}

// The frame stack's median of A's five frames and the next reads A; B's readers sample only the
// scratched grid. A must not be confirmed on B's frames.
TEST_P(ScratchedNeighbour, FrameStackNeverConfirmsTheMarkBefore)
{
    expectFrameStackNeverConfirmsTheMarkBefore(cases());
}

namespace {

// Solved once per size, form and distances; kept for the test program's life.
const FormScratch &solvedScratch(const SymbolSize &size, int form, const ScratchDistance &d)
{
    static std::map<std::tuple<int, int, int, int>, std::optional<FormScratch>> solved;
    std::optional<FormScratch> &entry = solved[{size.rows, form, d.fromA, d.fromB}];
    if (!entry)
        entry = formScratch(size.rows, size.cols, form, d.fromA, d.fromB, 1);
    if (!entry)
        throw std::runtime_error("no solved pair");
    return *entry;
}

std::vector<ScratchCase> formCases(const SymbolSize &size, Order order)
{
    std::vector<ScratchCase> cases;
    // B's frames nearer B as sampled, and in another form within A's unique-decoding radius or
    // no further from A than the search for a nearer UIN is complete: forms that keep the finder
    // where it is (the anti-diagonal mirror) and forms that do not.
    for (const int form : scratchForms(size.rows, size.cols))
        for (const auto &[fromA, fromB] : testkit::scratchDistances(size.rows))
            for (const int framesA : {2, 5}) {
                const ScratchDistance distance{fromA, fromB};
                cases.push_back(
                    {size, 1, distance, framesA, order, &solvedScratch(size, form, distance)});
            }
    return cases;
}

// The looks at solved pairs of one symbol size and order of marks.
class FormScratched : public testing::TestWithParam<std::tuple<SymbolSize, Order>>
{
protected:
    std::vector<ScratchCase> cases() const
    {
        return formCases(std::get<0>(GetParam()), std::get<1>(GetParam()));
    }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(MarkSwap, FormScratched,
                         testing::Combine(testing::ValuesIn(Sizes),
                                          testing::Values(Order::AB, Order::ABA, Order::ACB)),
                         scratchLooksName);

// The solved frames lie as claimed, and the search for a nearer UIN finds B in the form B's frame
// was sampled in, though A lies nearest in another.
TEST(MarkSwap, FormScratchedFrameLiesNearerItsOwnMark)
{
    for (const SymbolSize &size : Sizes) {
        for (const ScratchCase &c : formCases(size, Order::AB)) {
            if (c.framesA != 2)
                continue;
            SCOPED_TRACE(nameOf(c));
            const FormScratch &solved = *c.solved;
            EXPECT_EQ(gridInForm(solved.viewOfA, solved.form),
                      encodeSymbol(solved.markA, size.rows, size.cols));
            const std::optional<CorrectionUse> fromB =
                measureCorrection(solved.scratched, solved.markB);
            const std::optional<CorrectionUse> fromA =
                measureCorrection(solved.scratched, solved.markA);
            ASSERT_TRUE(fromB && fromA);
            EXPECT_EQ(fromB->errors, c.distance.fromB);
            EXPECT_EQ(fromA->errors, c.distance.fromA);
            EXPECT_FALSE(withinCorrectionMargin(*fromB));
            EXPECT_TRUE(nearerUinSearchComplete(*fromA));
            // A as near as B: the frame backs neither.
            EXPECT_EQ(showsAnotherUin(solved.scratched, solved.markB),
                      c.distance.fromA == c.distance.fromB);
            EXPECT_TRUE(showsAnotherUin(solved.scratched, solved.markA));
        }
    }
}

// A short look at A in the other form, then B's frames (A again, or C between): nothing of A is
// confirmed on B's frames.
TEST_P(FormScratched, FusionNeverConfirmsTheMarkBefore)
{
    expectFusionNeverConfirmsTheMarkBefore(cases());
}

// A read only on the frame stack: never confirmed on B's frames.
TEST_P(FormScratched, FrameStackNeverConfirmsTheMarkBefore)
{
    expectFrameStackNeverConfirmsTheMarkBefore(cases());
}

// A reader that read A beyond its margin on B's frame hands on the grid it corrected, A's own
// symbol: that grid is not what the frame showed, so it does not support the stack's reading of
// A on B's frame.
TEST(MarkSwap, HeldBackReadingsCorrectedGridIsNotWhatItsFrameShowed)
{
    for (const SymbolSize &size : Sizes) {
        SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
        SwapLook look;
        look.script.script(PreprocessStrategy::LibDmtx, [&size](const QImage &image) {
            if (!isStackMedian(image))
                return dmx::DecodeOutcome{};
            return reading(MarkA, size, false);
        });
        look.script.script(PreprocessStrategy::Raw, [&size](const QImage &image) {
            if (!showsB(image))
                return dmx::DecodeOutcome{};
            dmx::DecodeOutcome miscorrected =
                reading(MarkA, size, false, encodeSymbol(MarkA, size.rows, size.cols));
            miscorrected.correction->errors = marginErrorLimit(capacityOf(size)) + 1;
            return miscorrected;
        });
        look.feed(5, 8);
        EXPECT_TRUE(look.texts.isEmpty());
    }
}

// A hard mark whose single frames show no grid: only the stack's median reads it. A frame that
// does not back the stack's reading but reads no other text leaves the stack as it is, so every
// later frame still gets the median of a full stack.
TEST(MarkSwap, FrameStackStartsOverOnlyOnAFrameThatReadsAnotherText)
{
    SwapLook look;
    std::atomic<int> stackReadings{0};
    look.script.script(PreprocessStrategy::LibDmtx, [&stackReadings](const QImage &image) {
        if (!isStackMedian(image))
            return dmx::DecodeOutcome{};
        ++stackReadings;
        return reading(MarkA, Sizes[0], false);
    });
    look.feed(10, 10);
    EXPECT_EQ(stackReadings.load(), 5);
}

// Two grids of one mark exactly farCodewords apart are still one mark to fusion; one codeword
// more and the history starts over.
TEST(MarkSwap, FusionRestartsOnlyBeyondFarCodewords)
{
    for (const SymbolSize &size : Sizes) {
        SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
        const ModuleGrid reference = encodeSymbol(MarkA, size.rows, size.cols);
        const int far = farCodewords(reference);
        std::vector<int> first, second, beyond;
        for (int i = 0; i < far / 2; ++i) {
            first.push_back(i);
            second.push_back(far / 2 + i);
            beyond.push_back(far / 2 + i);
        }
        beyond.push_back(far);
        const ModuleGrid a1 = spoilt(MarkA, size, first);
        ASSERT_EQ(codewordDistance(a1, spoilt(MarkA, size, second)), far);
        ASSERT_EQ(codewordDistance(a1, spoilt(MarkA, size, beyond)), far + 1);
        for (const auto &[other, restarts] : {std::pair{second, false}, std::pair{beyond, true}}) {
            ModuleFusion fusion;
            fusion.reset(1);
            ASSERT_TRUE(fusion.attemptFusion(a1, 1, 0).accepted);
            const ModuleFusion::FusionResult next =
                fusion.attemptFusion(spoilt(MarkA, size, other), 1, 10);
            EXPECT_TRUE(next.accepted);
            EXPECT_EQ(next.restarted, restarts);
            EXPECT_EQ(fusion.history.size(), restarts ? 1u : 2u);
        }
    }
}
