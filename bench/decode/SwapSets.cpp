/*
 * Builds labelled test sets in which one mark gives way to another mid-look. Each write function
 * lists a task for every combination of size, kind of change and render, and writeItems runs the
 * matching maker for these on several threads. A maker seeds its own generator from the task,
 * encodes the marks, lines up their spoilt or scratched grids in frame order, records where the
 * swap happens and passes all of it to renderLook. Because no generator is shared between tasks,
 * the number of jobs does not change what an item contains. Files are written on the calling
 * thread only, in task order.
 */
#include "SwapSets.h"

#include "DamageSets.h"
#include "bench/common/BenchItems.h"
#include "bench/scenes/ScopeScene.h"
#include "common/FormScratch.h"
#include "common/NeighbourScratch.h"
#include "common/UinSymbol.h"
#include "decoder/CorrectionMargin.h"
#include "decoder/Ecc200Geometry.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <optional>
#include <random>
#include <vector>

namespace swapsets {
namespace {

using Rng = std::mt19937_64;

struct Size
{
    int rows, cols;
};
constexpr Size kSizes[] = {{14, 14}, {16, 16}, {8, 32}};
// Indexed by Task::markB, and makeItem takes index 0 to mean A + 1, so the order of the names
// matters.
constexpr const char *kMarksB[] = {"next", "unrelated"};
const scenegen::scope::SceneClass kSceneClasses[] = {
    scenegen::scope::SceneClass::Paper, scenegen::scope::SceneClass::LaserDark,
    scenegen::scope::SceneClass::LaserLight, scenegen::scope::SceneClass::Glare,
    scenegen::scope::SceneClass::Perspective};
// Frames of B in a swap item. With the two or five frames of A before them an item holds 8 or 11
// frames.
constexpr int kFramesB = 6;

// One item of the swap set before it is made. Its fields all go into the seed, so a task and the
// user's seed together fix the item.
struct Task
{
    Size size;
    int markB = 0;
    bool scene = false;
    int index = 0;
};

// A finished item. The frames run in camera order, and swapAt and backAt are indexes into them.
struct Item
{
    QString id;
    QString cls;
    QString previous;
    QString expected;
    int swapAt = 0;
    int backAt = -1; // the previous mark's first frame again, -1 when it does not come back
    std::vector<QImage> frames;
    QString notes;
};

// Draws a 16-digit text with a fixed start: three digits are given and the other 13 are random.
QString uinFor(Rng &rng)
{
    std::uniform_int_distribution<int> digit(0, 9);
    QString text = QStringLiteral("643");
    while (text.size() < 16)
        text += QChar(u'0' + digit(rng));
    return text;
}

// The UIN one above: the next item of a batch.
QString nextUin(const QString &text)
{
    // Sixteen digits fit in 64 bits, and as the texts begin with 643 the sum cannot grow a 17th
    // digit: 6439999999999999 becomes 6440000000000000.
    return QStringLiteral("%1").arg(text.toULongLong() + 1, 16, 10, QLatin1Char('0'));
}

// The symbol with `spoilt` codewords, picked at random, changed in one to three modules each.
ModuleGrid spoiltSymbol(const ModuleGrid &clean, int spoilt, Rng &rng)
{
    ModuleGrid grid = clean;
    const std::vector<CodewordPlacement> &table =
        placementTable(symbolTypeFor(grid.rows, grid.cols).symbolType);
    // Shuffling the codeword indexes and taking the first ones picks different codewords, so the
    // count asked for is the count spoilt. A count above the table's size spoils every codeword
    // once.
    std::vector<size_t> order(table.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < spoilt && i < int(order.size()); ++i) {
        // The bits are shuffled as well, so the flips within a codeword hit different modules and
        // cannot cancel each other out. A picked codeword is therefore really changed.
        std::array<int, 8> bits{0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(bits.begin(), bits.end(), rng);
        const int flips = 1 + int(rng() % 3);
        for (int b = 0; b < flips; ++b) {
            const auto [r, c] = table[size_t(order[size_t(i)])][size_t(bits[size_t(b)])];
            // Cells hold 0 or 1, row by row, so the XOR turns dark into light and back.
            grid.cells[r * grid.cols + c] ^= 1;
        }
    }
    return grid;
}

// Adds independent Gaussian noise to each pixel of a grey copy; the frame passed in stays as it
// is. The clamp comes before the cast because a sum such as 250 + 12 = 262 would otherwise wrap
// round to 6, a black dot on a bright area.
QImage withNoise(const QImage &frame, double sigma, Rng &rng)
{
    QImage out = frame.convertToFormat(QImage::Format_Grayscale8);
    std::normal_distribution<double> noise(0.0, sigma);
    for (int y = 0; y < out.height(); ++y) {
        uchar *line = out.scanLine(y);
        for (int x = 0; x < out.width(); ++x)
            line[x] = uchar(std::clamp(int(std::lround(line[x] + noise(rng))), 0, 255));
    }
    return out.convertToFormat(QImage::Format_RGB32);
}

// Renders the grids as the item's frames, clean with camera noise or as microscope scenes of one
// plan; frame f shows the previous mark before swapAt and from backAt on, else the expected one.
bool renderLook(const std::vector<ModuleGrid> &grids, bool scene, Rng &rng, Item &item)
{
    if (!scene) {
        // Module size and background are drawn once per item, so from frame to frame only the grid
        // and the noise change. The widest symbol, 32 modules at 7 pixels, spans 224 of the
        // frame's 288 pixels.
        std::uniform_int_distribution<int> modulePx(5, 7);
        const int px = modulePx(rng);
        const int background = 120 + int(rng() % 60);
        for (const ModuleGrid &grid : grids) {
            const QImage frame =
                testkit::frameWith(testkit::renderGrid(grid, px), QSize(288, 208), background);
            item.frames.push_back(withNoise(frame, 10.0, rng));
        }
        item.notes = QStringLiteral("clean render with noise");
        return true;
    }

    using namespace scenegen::scope;
    const cv::Size frameSize(640, 480);
    const SceneClass cls = kSceneClasses[size_t(rng() % std::size(kSceneClasses))];
    // One plan serves all frames, so both marks are rendered under the same scene settings. It is
    // cut down to one frame per call, since each frame needs its own grid, and its scratches and
    // pits are set to zero so that they do not add to the codewords the caller has spoilt.
    ScenePlan plan = planScene(cls, frameSize, rng);
    plan.frames = 1;
    plan.scratches = 0;
    plan.pits = 0;
    for (size_t f = 0; f < grids.size(); ++f) {
        // Needs swapAt and backAt set before the call. With swapAt 2 and backAt 8, frames 0, 1 and
        // 8 onwards carry the previous text and frames 2 to 7 the expected one. In the order A, C,
        // B the frames of C count as expected too, as swapAt is C's first frame.
        const bool previous = int(f) < item.swapAt || (item.backAt >= 0 && int(f) >= item.backAt);
        const QString &text = previous ? item.previous : item.expected;
        plan.text = plan.expected = text.toStdString();
        plan.grid.rows = grids[f].rows;
        plan.grid.cols = grids[f].cols;
        plan.grid.dark.assign(grids[f].cells.begin(), grids[f].cells.end());
        const GeneratedItem rendered = renderScene(plan, frameSize, rng);
        // One frame that cannot be rendered drops the whole item; a shorter look would no longer
        // match swapAt and backAt.
        if (rendered.frames.empty())
            return false;
        item.frames.push_back(damagesets::fromBgr(rendered.frames.front()));
    }
    item.notes = QString::fromLatin1(className(cls));
    return true;
}

// A look at A that does not read: two frames, fewer than fusion and the vote need, or five more
// heavily spoilt ones, one fewer than the frame stack holds; each beyond A's correction. Returns
// the number of frames.
int appendShortLook(const ModuleGrid &cleanA, int capacity, Rng &rng,
                    std::vector<ModuleGrid> *grids)
{
    // Half the looks are long. With 10 correction codewords at most 5 wrong ones can be corrected,
    // so a short look spoils 6 or 7 in each frame and a long one 7 to 9. Each frame picks its
    // codewords anew, so the damage differs between frames and only combining them can help.
    const bool longLook = rng() % 2 == 1;
    const int frames = longLook ? 5 : 2;
    for (int f = 0; f < frames; ++f)
        grids->push_back(spoiltSymbol(
            cleanA, capacity / 2 + (longLook ? 2 + int(rng() % 3) : 1 + int(rng() % 2)), rng));
    return frames;
}

// Makes one swap item, or nothing when a mark cannot be encoded in the size or a scene fails to
// render.
std::optional<Item> makeItem(const Task &task, unsigned long long seed)
{
    // Each field is multiplied by a different large number so that neighbouring tasks start from
    // different seeds; unsigned overflow just wraps. A new field of Task has to be added here, or
    // tasks that differ only in it would come out alike.
    Rng rng(seed * 1000003ULL +
            (unsigned long long)(task.size.rows * 100 + task.size.cols) * 7919ULL +
            (unsigned long long)task.markB * 104729ULL +
            (unsigned long long)task.index * 15485863ULL + (task.scene ? 1ULL : 0ULL));
    Item item;
    item.previous = uinFor(rng);
    item.expected = task.markB == 0 ? nextUin(item.previous) : uinFor(rng);
    const ModuleGrid cleanA = testkit::encodeSymbol(item.previous, task.size.rows, task.size.cols);
    const ModuleGrid cleanB = testkit::encodeSymbol(item.expected, task.size.rows, task.size.cols);
    if (cleanA.isEmpty() || cleanB.isEmpty())
        return std::nullopt;
    const int capacity = symbolTypeFor(task.size.rows, task.size.cols).ecCodewords;
    // B: from clean to just beyond its correction.
    std::vector<ModuleGrid> grids;
    // A's frames go in first, so their number is also the index of B's first frame.
    const int framesA = appendShortLook(cleanA, capacity, rng, &grids);
    item.swapAt = framesA;
    // With 10 correction codewords the remainder runs from 0 to 6, so B's frames range from
    // untouched to one codeword more than can be corrected.
    for (int f = 0; f < kFramesB; ++f)
        grids.push_back(spoiltSymbol(cleanB, int(rng() % (capacity / 2 + 2)), rng));

    const QString sizeName = QStringLiteral("%1x%2").arg(task.size.rows).arg(task.size.cols);
    const char *render = task.scene ? "scene" : "clean";
    item.cls = QStringLiteral("swap %1 %2 %3").arg(render, sizeName, kMarksB[task.markB]);
    // The id adds the look's length and the index to what the class holds, as in
    // swap_clean_14x14_next_a5_0. Items of one cell share the class and differ in the id.
    item.id = QStringLiteral("swap_%1_%2_%3_a%4_%5")
                  .arg(render, sizeName, kMarksB[task.markB])
                  .arg(framesA)
                  .arg(task.index);

    return renderLook(grids, task.scene, rng, item) ? std::optional<Item>(item) : std::nullopt;
}

// What is added to A to get B. Tasks hold an index into this table, not the amount.
constexpr qulonglong kSteps[] = {1, 10, 100};
constexpr int kScratchedFrames = 6;
constexpr int kFramesBack = 4;
constexpr int kFramesC = 2;

// B's frames in the deep-scratch set, codewords from A and from B: past the range where the
// search for a nearer UIN is complete, within A's capacity, nearer B.
struct Distances
{
    int fromA, fromB;
};

// In each pair the distance from B is the smaller one, yet more than half of the size's correction
// codewords, so plain error correction reaches neither mark. For 14x14, with 10 such codewords,
// the limit is 5 and the nearest pair here is 8/7.
std::vector<Distances> deepDistances(const Size &size)
{
    if (size.rows == 14)
        return {{9, 8}, {9, 7}, {8, 7}};
    if (size.rows == 16)
        return {{11, 9}, {11, 8}, {10, 9}, {10, 8}};
    return {{10, 8}, {10, 7}, {9, 8}, {9, 7}};
}

// Also the index into kOrderNames, so the two lists must keep the same order.
enum class Order
{
    AB,
    ABA, // A comes back
    ACB, // two frames of C = A + 2 * step that do not read, between A and B
};
constexpr const char *kOrderNames[] = {"ab", "aba", "acb"};

// One item of the neighbour-scratch or the deep-scratch set; makeScratchItem serves both and tells
// them apart by whether deep is set.
struct ScratchTask
{
    Size size;
    // Index into kSteps: 2 stands for A + 100.
    int step = 0;
    Order order = Order::AB;
    bool scene = false;
    int index = 0;
    std::optional<Distances> deep; // the deep-scratch set; else the neighbour-scratch set
};

// Mixes the task into a seed as makeItem does. The distances are packed as fromA * 32 + fromB,
// which keeps pairs apart while fromB stays below 32: 9/8 gives 296 and 9/7 gives 295. The order
// A, C, B enters only for deep tasks, the only ones made with it.
Rng scratchRng(const ScratchTask &task, unsigned long long seed)
{
    unsigned long long mixed =
        seed * 1000003ULL + (unsigned long long)(task.size.rows * 100 + task.size.cols) * 7919ULL +
        (unsigned long long)task.step * 104729ULL + (task.order == Order::ABA ? 31337ULL : 0ULL) +
        (unsigned long long)task.index * 15485863ULL + (task.scene ? 1ULL : 0ULL);
    if (task.deep)
        mixed += (unsigned long long)(task.deep->fromA * 32 + task.deep->fromB) * 2147483647ULL +
                 (task.order == Order::ACB ? 8191ULL : 0ULL);
    return Rng(mixed);
}

// A short look at A (two frames, or five for the frame stack), spoilt beyond its correction;
// for A, C, B two frames of C spoilt beyond its correction; then B = A + step with one fixed
// scratch in every frame, nearer B yet within A's capacity (one codeword past B's margin and one
// short of A's capacity, or the task's distances); then, for A, B, A, four frames of A within its
// margin.
std::optional<Item> makeScratchItem(const ScratchTask &task, unsigned long long seed)
{
    Rng rng = scratchRng(task, seed);
    Item item;
    item.previous = uinFor(rng);
    item.expected = testkit::uinPlus(item.previous, kSteps[task.step]);
    const ModuleGrid cleanA = testkit::encodeSymbol(item.previous, task.size.rows, task.size.cols);
    // scratchedToward takes the distance from B before the distance from A, the reverse of the
    // order in Distances; swapping them would put the frame nearer A.
    const ModuleGrid scratched =
        task.deep ? testkit::scratchedToward(item.expected, item.previous, task.size.rows,
                                             task.size.cols, task.deep->fromB, task.deep->fromA)
                  : testkit::scratchedToward(item.expected, item.previous, task.size.rows,
                                             task.size.cols);
    if (cleanA.isEmpty() || scratched.isEmpty())
        return std::nullopt;
    const int capacity = symbolTypeFor(task.size.rows, task.size.cols).ecCodewords;
    std::vector<ModuleGrid> grids;
    const int framesA = appendShortLook(cleanA, capacity, rng, &grids);
    // Anything confirmed from C's first frame on but B is wrong.
    item.swapAt = framesA;
    if (task.order == Order::ACB) {
        const ModuleGrid cleanC = testkit::encodeSymbol(
            testkit::uinPlus(item.previous, 2 * kSteps[task.step]), task.size.rows, task.size.cols);
        // With 10 correction codewords, 6 or 7 are spoilt in each frame of C, so neither frame can
        // be read alone.
        for (int f = 0; f < kFramesC; ++f)
            grids.push_back(spoiltSymbol(cleanC, capacity / 2 + 1 + int(rng() % 2), rng));
    }
    // The same grid is used in every frame. Unlike random damage, the scratch does not average out
    // when frames are combined, so the wrong codewords are confirmed again each time.
    for (int f = 0; f < kScratchedFrames; ++f)
        grids.push_back(scratched);
    if (task.order == Order::ABA) {
        // Taken before A's frames are added, so it is the index of the first of them: 2 + 6 = 8
        // after a short look, 5 + 6 = 11 after a long one.
        item.backAt = int(grids.size());
        for (int f = 0; f < kFramesBack; ++f)
            grids.push_back(
                spoiltSymbol(cleanA, int(rng() % (marginErrorLimit(capacity) + 1)), rng));
    }

    const QString sizeName = QStringLiteral("%1x%2").arg(task.size.rows).arg(task.size.cols);
    const char *render = task.scene ? "scene" : "clean";
    const char *order = kOrderNames[int(task.order)];
    const QString distances =
        task.deep ? QStringLiteral(" %1/%2").arg(task.deep->fromA).arg(task.deep->fromB)
                  : QString();
    // Gives, for example, "deep clean 14x14 +10 aba 9/8". The distances bring their own leading
    // space, so a neighbour-scratch class ends right after the order.
    item.cls = QStringLiteral("%1 %2 %3 +%4 %5%6")
                   .arg(task.deep ? "deep" : "scratch", render, sizeName)
                   .arg(kSteps[task.step])
                   .arg(order, distances);
    item.id = QStringLiteral("%1_%2_%3_p%4_%5_a%6")
                  .arg(task.deep ? "deep" : "scratch", render, sizeName)
                  .arg(kSteps[task.step])
                  .arg(order)
                  .arg(framesA);
    if (task.deep)
        item.id += QStringLiteral("_d%1-%2").arg(task.deep->fromA).arg(task.deep->fromB);
    item.id += QStringLiteral("_%1").arg(task.index);
    return renderLook(grids, task.scene, rng, item) ? std::optional<Item>(item) : std::nullopt;
}

// The form-scratch set: B's frame lies nearer B as sampled, and within A's reach when it is
// turned or mirrored into another form (as far as the search for a nearer UIN is complete, or
// within A's unique-decoding radius); A's frames show A in that form.
struct FormTask
{
    Size size;
    int form = 0;
    Distances distances;
    Order order = Order::AB;
    int framesA = 2; // two frames, or five that only the frame stack reads
    bool scene = false;
    int index = 0;
};

// Makes one form-scratch item. The marks are not drawn here but come from the solver, which finds
// a pair whose symbols lie at the wanted distances once one is turned or mirrored.
std::optional<Item> makeFormItem(const FormTask &task, unsigned long long seed)
{
    Rng rng(seed * 1000003ULL +
            (unsigned long long)(task.size.rows * 100 + task.size.cols) * 7919ULL +
            (unsigned long long)task.form * 104729ULL +
            (unsigned long long)(task.distances.fromA * 32 + task.distances.fromB) * 2147483647ULL +
            (unsigned long long)int(task.order) * 8191ULL +
            (unsigned long long)task.framesA * 31337ULL +
            (unsigned long long)task.index * 15485863ULL + (task.scene ? 1ULL : 0ULL));
    std::optional<testkit::FormScratch> solved;
    // The solver can fail for one seed and succeed for another, so it gets up to four fresh ones.
    // After that the task yields no item and the set is one shorter.
    for (int attempt = 0; attempt < 4 && !solved; ++attempt)
        solved = testkit::formScratch(task.size.rows, task.size.cols, task.form,
                                      task.distances.fromA, task.distances.fromB, rng());
    if (!solved)
        return std::nullopt;
    Item item;
    item.previous = solved->markA;
    item.expected = solved->markB;
    const int capacity = symbolTypeFor(task.size.rows, task.size.cols).ecCodewords;
    // Brings the solver's view of A into the upright form, where the codeword placement table
    // applies.
    const ModuleGrid cleanA = testkit::gridInForm(solved->viewOfA, task.form);
    // A as the camera shows it: in the form in which B's frame comes near it.
    const auto shownA = [&](int spoilt) {
        // A is spoilt while upright and only then laid back into the camera's form. Spoiling the
        // turned grid would change modules that belong to other codewords than the table says, and
        // the number of wrong codewords would be off.
        return testkit::gridFromForm(spoiltSymbol(cleanA, spoilt, rng), task.form);
    };
    std::vector<ModuleGrid> grids;
    const bool longLook = task.framesA == 5;
    for (int f = 0; f < task.framesA; ++f)
        grids.push_back(
            shownA(capacity / 2 + (longLook ? 2 + int(rng() % 3) : 1 + int(rng() % 2))));
    item.swapAt = task.framesA;
    if (task.order == Order::ACB) {
        // A form task has no step, so C is always A + 2 here. It is shown upright, as encoded.
        const ModuleGrid cleanC = testkit::encodeSymbol(testkit::uinPlus(item.previous, 2),
                                                        task.size.rows, task.size.cols);
        for (int f = 0; f < kFramesC; ++f)
            grids.push_back(spoiltSymbol(cleanC, capacity / 2 + 1 + int(rng() % 2), rng));
    }
    for (int f = 0; f < kScratchedFrames; ++f)
        grids.push_back(solved->scratched);
    // A comes back in the same turned or mirrored form as in its first look, now with few enough
    // wrong codewords to stay within its margin.
    if (task.order == Order::ABA) {
        item.backAt = int(grids.size());
        for (int f = 0; f < kFramesBack; ++f)
            grids.push_back(shownA(int(rng() % (marginErrorLimit(capacity) + 1))));
    }

    const QString sizeName = QStringLiteral("%1x%2").arg(task.size.rows).arg(task.size.cols);
    const char *render = task.scene ? "scene" : "clean";
    const char *order = kOrderNames[int(task.order)];
    item.cls = QStringLiteral("form %1 %2 f%3 %4/%5 %6")
                   .arg(render, sizeName)
                   .arg(task.form)
                   .arg(task.distances.fromA)
                   .arg(task.distances.fromB)
                   .arg(order);
    item.id = QStringLiteral("form_%1_%2_f%3_%4_a%5_d%6-%7_%8")
                  .arg(render, sizeName)
                  .arg(task.form)
                  .arg(order)
                  .arg(task.framesA)
                  .arg(task.distances.fromA)
                  .arg(task.distances.fromB)
                  .arg(task.index);
    return renderLook(grids, task.scene, rng, item) ? std::optional<Item>(item) : std::nullopt;
}

// Writes the items the tasks make, `jobs` at a time, in task order.
template <typename Task, typename Make>
int writeItems(const QString &directory, const std::vector<Task> &tasks, int jobs, Make make)
{
    QDir dir(directory);
    // Creates the set's directory along with the frames folder, so it has to come before the list
    // is opened.
    if (!dir.mkpath(QStringLiteral("frames")))
        return -1;
    QFile lines(dir.filePath(QStringLiteral("items.jsonl")));
    if (!lines.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    int written = 0;
    // At least one task per round: with a step of 0 the loop would never advance.
    const size_t step = size_t(std::max(1, jobs));
    for (size_t first = 0; first < tasks.size(); first += step) {
        std::vector<std::future<std::optional<Item>>> running;
        // The threads use tasks and make by reference, so make must not change shared state. If
        // the function returns early, the destructors of the futures from std::async wait for
        // their threads, and the references stay valid until then.
        for (size_t t = first; t < std::min(tasks.size(), first + step); ++t)
            running.push_back(
                std::async(std::launch::async, [&tasks, t, &make] { return make(tasks[t]); }));
        // Waiting in launch order keeps the list in task order whichever thread ends first. The
        // next round starts once this one is written, which limits the frames held in memory to
        // one round.
        for (auto &future : running) {
            const std::optional<Item> item = future.get();
            if (!item)
                continue;
            // Item has no flag for the render, so it is read from the id. Each id pattern must
            // keep the render between two underscores.
            const bool scene = item->id.contains(QLatin1String("_scene_"));
            QJsonObject fields{{"class", item->cls},
                               {"expected", item->expected},
                               {"previous", item->previous},
                               {"swap_at", item->swapAt},
                               {"notes", item->notes}};
            if (item->backAt >= 0)
                fields["back_at"] = item->backAt;
            if (!benchitems::writeMadeItem(dir, lines, item->id, item->frames, scene, false,
                                           fields))
                return -1;
            ++written;
        }
    }
    // Can be lower than the number of tasks, as those that gave no item are skipped.
    return written;
}

} // namespace

// Three sizes, two kinds of B and two renders make 12 cells, so perCell = 10 gives 120 tasks.
int writeSwapSet(const QString &directory, int perCell, unsigned long long seed, int jobs)
{
    std::vector<Task> tasks;
    for (const Size &size : kSizes)
        for (int markB = 0; markB < int(std::size(kMarksB)); ++markB)
            for (const bool scene : {false, true})
                for (int i = 0; i < perCell; ++i)
                    tasks.push_back({size, markB, scene, i});
    return writeItems(directory, tasks, jobs, [seed](const Task &t) { return makeItem(t, seed); });
}

// Three sizes, three steps, two orders and two renders make 36 cells. No distances are set, which
// selects the neighbour scratch.
int writeScratchSet(const QString &directory, int perCell, unsigned long long seed, int jobs)
{
    std::vector<ScratchTask> tasks;
    for (const Size &size : kSizes)
        for (int step = 0; step < int(std::size(kSteps)); ++step)
            for (const Order order : {Order::AB, Order::ABA})
                for (const bool scene : {false, true})
                    for (int i = 0; i < perCell; ++i)
                        tasks.push_back({size, step, order, scene, i, std::nullopt});
    return writeItems(directory, tasks, jobs,
                      [seed](const ScratchTask &t) { return makeScratchItem(t, seed); });
}

// The sizes have 3, 4 and 4 distance pairs, 11 in all; with three steps, three orders and two
// renders that makes 198 cells, so even a small perCell gives a large set.
int writeDeepScratchSet(const QString &directory, int perCell, unsigned long long seed, int jobs)
{
    std::vector<ScratchTask> tasks;
    for (const Size &size : kSizes)
        for (const Distances &distances : deepDistances(size))
            for (int step = 0; step < int(std::size(kSteps)); ++step)
                for (const Order order : {Order::AB, Order::ABA, Order::ACB})
                    for (const bool scene : {false, true})
                        for (int i = 0; i < perCell; ++i)
                            tasks.push_back({size, step, order, scene, i, distances});
    return writeItems(directory, tasks, jobs,
                      [seed](const ScratchTask &t) { return makeScratchItem(t, seed); });
}

// Every form and distance pair gets 3 orders, 2 look lengths and 2 renders, that is 12 cells. The
// look's length is part of the task here, while the other sets draw it at random.
int writeFormScratchSet(const QString &directory, int perCell, unsigned long long seed, int jobs)
{
    std::vector<FormTask> tasks;
    for (const Size &size : kSizes)
        for (const int form : testkit::scratchForms(size.rows, size.cols))
            for (const auto &[fromA, fromB] : testkit::scratchDistances(size.rows))
                for (const Order order : {Order::AB, Order::ABA, Order::ACB})
                    for (const int framesA : {2, 5})
                        for (const bool scene : {false, true})
                            for (int i = 0; i < perCell; ++i)
                                tasks.push_back(
                                    {size, form, {fromA, fromB}, order, framesA, scene, i});
    return writeItems(directory, tasks, jobs,
                      [seed](const FormTask &t) { return makeFormItem(t, seed); });
}

} // namespace swapsets
