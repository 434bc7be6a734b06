/*
 * Builds sets of deliberately damaged symbols and writes them as frames plus one line of JSON per
 * item. Each of the two public writers lists its tasks and hands writeItems a maker, which encodes
 * a random number, spoils the module grid and renders it as a plain picture or a scene. One set
 * flips modules; the other moves a symbol some codewords away from that of a similar number. Every
 * task seeds its own generator from its fields, so an item does not depend on the number of jobs
 * or on thread timing. Makers run in parallel, but files are written on the calling thread in task
 * order.
 */
#include "DamageSets.h"

#include "bench/common/BenchItems.h"
#include "bench/scenes/ScopeScene.h"
#include "common/UinSymbol.h"
#include "decoder/Ecc200Geometry.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace damagesets {
namespace {

using Rng = std::mt19937_64;

// The numbers have 16 digits, packed two to a codeword, so a size needs room for at least 8 data
// codewords; 14x14 has exactly 8.
constexpr Size kSizes[] = {{14, 14}, {16, 16}, {8, 32}};
// Scene classes a damaged engraving is seen in; dot-peen relief has its own sets.
const scenegen::scope::SceneClass kSceneClasses[] = {
    scenegen::scope::SceneClass::Paper, scenegen::scope::SceneClass::LaserDark,
    scenegen::scope::SceneClass::LaserLight, scenegen::scope::SceneClass::Glare,
    scenegen::scope::SceneClass::Perspective};

// One item of the flip set. kind indexes kKinds, k is the number of modules asked for, and index
// tells apart the repeats within a cell. All fields enter the seed in makeItem.
struct Task
{
    Size size;
    int kind = 0;
    int k = 0;
    int index = 0;
    bool scene = false;
};

// One item of the neighbour set. The impossible codewords are part of the distance, not an
// addition to it: distance 4 with 2 impossible leaves 2 places for the mark's own codewords.
struct NeighbourTask
{
    Size size;
    int distance = 0;   // codewords in which the mark differs from the neighbour's symbol
    int impossible = 0; // how many of them are payload codewords that are no digit pair
    int index = 0;
    bool scene = false;
};

} // namespace

// The modules that carry codeword bits, as (row, col) of the whole symbol.
std::vector<std::pair<int, int>> dataModules(const Size &size)
{
    std::vector<std::pair<int, int>> modules;
    const int type = symbolTypeFor(size.rows, size.cols).symbolType;
    for (const CodewordPlacement &placement : placementTable(type))
        for (const auto &module : placement)
            modules.push_back(module);
    // unique drops only adjacent repeats, so the sort must come first. The fixed order also makes
    // a seeded pick land on the same modules each time.
    std::sort(modules.begin(), modules.end());
    modules.erase(std::unique(modules.begin(), modules.end()), modules.end());
    return modules;
}

// k data modules to flip: random ones, runs along lines, or the ones nearest a point.
std::vector<std::pair<int, int>> damagePattern(const Size &size, int kind, int k, Rng &rng)
{
    const std::vector<std::pair<int, int>> data = dataModules(size);
    const std::set<std::pair<int, int>> isData(data.begin(), data.end());
    // Keeps the resize and the blot loop below within the data modules. 14x14 has 18 codewords of
    // 8 bits, 144 modules, so the largest k in use, 40, is not cut.
    k = std::min<int>(k, int(data.size()));
    std::vector<std::pair<int, int>> picked;
    std::set<std::pair<int, int>> taken;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Skips modules that carry no codeword bits, such as the border, and those already picked.
    // Picks must be distinct because makeItem flips with XOR, and a second flip would undo the
    // first.
    const auto take = [&](std::pair<int, int> m) {
        if (isData.count(m) && taken.insert(m).second)
            picked.push_back(m);
    };
    if (kind == 0) {
        std::vector<std::pair<int, int>> shuffled = data;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        shuffled.resize(size_t(k));
        return shuffled;
    }
    if (kind == 1) {
        // Scratches: straight runs from a random data module in a random direction; a run that
        // leaves the symbol is followed by another one.
        for (int tries = 0; int(picked.size()) < k && tries < 50; ++tries) {
            // The remainder guards against a draw that rounds up to 1.0, which would index one
            // past the end.
            const auto start = data[size_t(unit(rng) * double(data.size())) % data.size()];
            const double angle = unit(rng) * M_PI;
            const double dx = std::cos(angle), dy = std::sin(angle);
            // Starts at the centre of the module, with x along the columns and y along the rows.
            // Half-module steps keep the run from jumping over most modules it crosses; take
            // ignores the repeated hits this causes.
            double x = start.second + 0.5, y = start.first + 0.5;
            while (int(picked.size()) < k && x >= 0 && y >= 0 && x < size.cols && y < size.rows) {
                take({int(y), int(x)});
                x += dx * 0.5;
                y += dy * 0.5;
            }
        }
        // May hold fewer than k modules when 50 runs were not enough, so the k in an item's id is
        // the number asked for.
        return picked;
    }
    // Blot: the k data modules nearest a point, slightly ragged.
    const auto centre = data[size_t(unit(rng) * double(data.size())) % data.size()];
    std::vector<std::pair<double, std::pair<int, int>>> byDistance;
    for (const auto &m : data) {
        // The random part, up to 0.8, makes the edge ragged: a module at distance 1 with 0.7 added
        // (1.7) loses to a diagonal one at 1.41 with 0.1 added (1.51). The centre itself stays
        // below 1 and so is picked first.
        const double d = std::hypot(m.first - centre.first, m.second - centre.second);
        byDistance.push_back({d + 0.8 * unit(rng), m});
    }
    std::sort(byDistance.begin(), byDistance.end());
    for (int i = 0; i < k; ++i)
        picked.push_back(byDistance[size_t(i)].second);
    return picked;
}

namespace {

// Sixteen digits: the fixed 643 and 13 random ones.
std::string uinFor(Rng &rng)
{
    std::uniform_int_distribution<int> digit(0, 9);
    std::string text = "643";
    while (text.size() < 16)
        text += char('0' + digit(rng));
    return text;
}

// Error correction works on codewords, not modules, so the count of flips says little about how
// hard an item is: eight flips inside one codeword spoil one, while eight spread out can spoil
// eight.
int spoiltCodewords(const ModuleGrid &clean, const ModuleGrid &damaged)
{
    const Codewords a = extractCodewords(clean);
    const Codewords b = extractCodewords(damaged);
    int spoilt = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        spoilt += a[i] != b[i] ? 1 : 0;
    return spoilt;
}

// What a maker hands to writeItems. expected is the text a reader should return, which for a
// neighbour item may be the neighbour's number and not the one drawn first.
struct Item
{
    QString id;
    QString cls;
    QString expected;
    std::vector<QImage> frames;
    QString notes;
};

// The damaged grid as the item's two frames: a tight clean render, or a microscope scene.
void render(Item &item, const ModuleGrid &damaged, bool scene, Rng &rng)
{
    if (!scene) {
        // A tight view keeps the whole decoder's rescue readers quick enough for a large set.
        std::uniform_int_distribution<int> modulePx(5, 7);
        const QImage symbol = testkit::renderGrid(damaged, modulePx(rng));
        const QImage frame = testkit::frameWith(symbol, QSize(288, 208), 120 + int(rng() % 60));
        item.frames = {frame, frame};
        item.notes = QStringLiteral("clean render");
        return;
    }

    using namespace scenegen::scope;
    const cv::Size frameSize(640, 480);
    const SceneClass cls = kSceneClasses[size_t(rng() % std::size(kSceneClasses))];
    ScenePlan plan = planScene(cls, frameSize, rng);
    // The damaged grid replaces the symbol in the plan before anything is rendered. Scratches and
    // pits are set to zero so that the spoilt codewords in the item's id are not joined by further
    // random marks from the plan.
    plan.text = plan.expected = item.expected.toStdString();
    plan.grid.rows = damaged.rows;
    plan.grid.cols = damaged.cols;
    plan.grid.dark.assign(damaged.cells.begin(), damaged.cells.end());
    plan.frames = 2;
    plan.scratches = 0;
    plan.pits = 0;
    const GeneratedItem rendered = renderScene(plan, frameSize, rng);
    for (const cv::Mat &bgr : rendered.frames)
        item.frames.push_back(fromBgr(bgr));
    item.notes = QString::fromLatin1(className(cls));
}

std::optional<Item> makeItem(const Task &task, unsigned long long seed)
{
    // Every field of the task goes into the seed, so an item can be made on any thread and in any
    // order with the same result. The draws that follow share this generator: adding or moving one
    // changes the item.
    Rng rng(seed * 1000003ULL +
            (unsigned long long)(task.size.rows * 100 + task.size.cols) * 7919ULL +
            (unsigned long long)task.kind * 104729ULL + (unsigned long long)task.k * 1299709ULL +
            (unsigned long long)task.index * 15485863ULL + (task.scene ? 1ULL : 0ULL));
    const std::string text = uinFor(rng);
    const ModuleGrid clean =
        testkit::encodeSymbol(QString::fromStdString(text), task.size.rows, task.size.cols);
    if (clean.isEmpty())
        return std::nullopt;
    ModuleGrid damaged = clean;
    // The cells are stored row by row and hold 0 or 1, so XOR with 1 turns dark into light and
    // back. The clean grid is kept to count the spoilt codewords against.
    for (const auto &[r, c] : damagePattern(task.size, task.kind, task.k, rng))
        damaged.cells[r * damaged.cols + c] ^= 1;

    Item item;
    item.expected = QString::fromStdString(text);
    const int spoilt = spoiltCodewords(clean, damaged);
    const QString sizeName = QStringLiteral("%1x%2").arg(task.size.rows).arg(task.size.cols);
    item.cls =
        QStringLiteral("%1 %2 %3").arg(task.scene ? "scene" : "clean", sizeName, kKinds[task.kind]);
    // For example clean_14x14_blot_k08_cw03_0: 8 modules asked for, 3 codewords spoilt, first
    // repeat. writeItems looks for "scene" in this id to tell the two renders apart.
    item.id = QStringLiteral("%1_%2_%3_k%4_cw%5_%6")
                  .arg(task.scene ? "scene" : "clean", sizeName, kKinds[task.kind])
                  .arg(task.k, 2, 10, QLatin1Char('0'))
                  .arg(spoilt, 2, 10, QLatin1Char('0'))
                  .arg(task.index);

    render(item, damaged, task.scene, rng);
    return item;
}

// A UIN one digit pair away from `text`: the neighbour a damaged mark may be corrected to.
std::string neighbourOf(const std::string &text, Rng &rng)
{
    std::string out = text;
    const size_t pair = 2 * (2 + rng() % 6); // leaves the leading "643" alone
    const int value = 10 * (text[pair] - '0') + (text[pair + 1] - '0');
    // The step is between 1 and 99, so modulo 100 it never returns to the same pair: 97 with a
    // step of 5 gives 102, written as "02".
    const int other = (value + 1 + int(rng() % 99)) % 100;
    out[pair] = char('0' + other / 10);
    out[pair + 1] = char('0' + other % 10);
    return out;
}

// Starts from the neighbour's symbol and changes exactly task.distance of its codewords. The
// result is empty when a number cannot be encoded at this size or too few codewords are left to
// change.
std::optional<Item> makeNeighbourItem(const NeighbourTask &task, unsigned long long seed)
{
    Rng rng(seed * 1000003ULL +
            (unsigned long long)(task.size.rows * 100 + task.size.cols) * 7919ULL +
            (unsigned long long)(task.distance + 8) * 104729ULL +
            (unsigned long long)task.impossible * 1299709ULL +
            (unsigned long long)task.index * 15485863ULL + (task.scene ? 1ULL : 0ULL));
    const std::string text = uinFor(rng);
    const std::string neighbour = neighbourOf(text, rng);
    const ModuleGrid own =
        testkit::encodeSymbol(QString::fromStdString(text), task.size.rows, task.size.cols);
    ModuleGrid damaged =
        testkit::encodeSymbol(QString::fromStdString(neighbour), task.size.rows, task.size.cols);
    if (own.isEmpty() || damaged.isEmpty())
        return std::nullopt;
    const SymbolGeometry geometry = symbolTypeFor(task.size.rows, task.size.cols);
    const Codewords a = extractCodewords(own);
    Codewords received = extractCodewords(damaged);
    const Codewords b = received;

    // `impossible` payload codewords hold a value that is no digit pair; the rest of the distance
    // is made of the mark's own codewords where the two symbols differ, in random order.
    std::vector<size_t> payload = {0, 1, 2, 3, 4, 5, 6, 7};
    std::shuffle(payload.begin(), payload.end(), rng);
    int left = task.distance;
    std::set<size_t> spoilt;
    for (int k = 0; k < task.impossible && left > 0; ++k, --left) {
        const size_t p = payload[size_t(k)];
        // In ASCII encodation a digit pair is stored as 130 plus its value, so 47 is 177 and the
        // range is 130 to 229; 232 is the FNC1 codeword. Values are redrawn until they fall
        // outside these, so a place that held a digit pair is sure to change.
        std::uint8_t value = 0;
        do
            value = std::uint8_t(rng() % 256);
        while ((value >= 130 && value <= 229) || value == 232);
        received[p] = value;
        spoilt.insert(p);
    }
    // Places already spoilt are left out, or one place would count twice toward the distance. By
    // the Reed-Solomon property one changed data codeword alters every check codeword: on 14x14
    // the symbols differ in 1 + 10 = 11 places, plenty for a distance of 5.
    std::vector<size_t> differing;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !spoilt.count(i))
            differing.push_back(i);
    std::shuffle(differing.begin(), differing.end(), rng);
    for (size_t i = 0; i < differing.size() && left > 0; ++i, --left)
        received[differing[i]] = a[differing[i]];
    if (left > 0)
        return std::nullopt;
    placeCodewords(damaged, geometry.symbolType, received);

    // Within the margin the mark says the neighbour by the code's own account; beyond it, a
    // confirmed neighbour is a misread.
    const int margin = std::max(0, (geometry.ecCodewords - 2) / 2);
    const bool beyond = task.distance > margin;
    Item item;
    item.expected = QString::fromStdString(beyond ? text : neighbour);
    const QString sizeName = QStringLiteral("%1x%2").arg(task.size.rows).arg(task.size.cols);
    const QString distance = task.distance > margin    ? QStringLiteral("m+1")
                             : task.distance == margin ? QStringLiteral("m")
                                                       : QStringLiteral("m-1");
    item.cls = QStringLiteral("neighbour %1 %2 %3 x%4")
                   .arg(task.scene ? "scene" : "clean", sizeName, distance)
                   .arg(task.impossible);
    item.id = QStringLiteral("neighbour_%1_%2_d%3_x%4_%5")
                  .arg(task.scene ? "scene" : "clean", sizeName)
                  .arg(task.distance)
                  .arg(task.impossible)
                  .arg(task.index);
    render(item, damaged, task.scene, rng);
    item.notes += QStringLiteral(" | %1 codewords from the neighbour, %2 of them impossible")
                      .arg(task.distance)
                      .arg(task.impossible);
    return item;
}

// Runs the makers `jobs` at a time and writes their items and frames under `dir`.
int writeItems(const QDir &dir, size_t count,
               const std::function<std::optional<Item>(size_t)> &make, int jobs)
{
    if (!dir.mkpath(QStringLiteral("frames")))
        return -1;
    QFile lines(dir.filePath(QStringLiteral("items.jsonl")));
    if (!lines.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    int written = 0;
    const size_t step = size_t(std::max(1, jobs));
    // Works in batches: the next one starts when all results of this one are written. Results are
    // collected in task order, so the lines come out in the same order whatever the number of
    // jobs.
    for (size_t first = 0; first < count; first += step) {
        std::vector<std::future<std::optional<Item>>> running;
        for (size_t t = first; t < std::min(count, first + step); ++t)
            running.push_back(std::async(std::launch::async, [&make, t] { return make(t); }));
        for (auto &future : running) {
            // Waits for this maker. An early return further down still waits for the others,
            // because futures from std::async block in their destructor, so make stays valid while
            // threads use it.
            const std::optional<Item> item = future.get();
            if (!item)
                continue;
            const bool scene = item->id.contains(QLatin1String("scene"));
            if (!benchitems::writeMadeItem(
                    dir, lines, item->id, item->frames, scene, true,
                    {{"class", item->cls}, {"expected", item->expected}, {"notes", item->notes}}))
                return -1;
            ++written;
        }
    }
    return written;
}

} // namespace

// Expects three 8-bit channels in OpenCV's order, blue first, hence index 2 for red. The pixels
// are copied, so the image does not depend on the matrix afterwards. Going row by row copes with
// padding on either side.
QImage fromBgr(const cv::Mat &bgr)
{
    QImage frame(bgr.cols, bgr.rows, QImage::Format_RGB32);
    for (int y = 0; y < bgr.rows; ++y) {
        const cv::Vec3b *in = bgr.ptr<cv::Vec3b>(y);
        QRgb *out = reinterpret_cast<QRgb *>(frame.scanLine(y));
        for (int x = 0; x < bgr.cols; ++x)
            out[x] = qRgb(in[x][2], in[x][1], in[x][0]);
    }
    return frame;
}

// Three sizes, three kinds and twenty values of k make 180 cells, so 10 clean items and 5 scenes
// per cell come to 2700 tasks.
int writeDamageSet(const QString &directory, int cleanPerCell, int scenePerCell,
                   unsigned long long seed, int jobs)
{
    std::vector<Task> tasks;
    for (const Size &size : kSizes)
        for (int kind = 0; kind < 3; ++kind)
            for (int k = 2; k <= 40; k += 2) {
                for (int i = 0; i < cleanPerCell; ++i)
                    tasks.push_back({size, kind, k, i, false});
                for (int i = 0; i < scenePerCell; ++i)
                    tasks.push_back({size, kind, k, i, true});
            }
    return writeItems(
        QDir(directory), tasks.size(),
        [&tasks, seed](size_t t) { return makeItem(tasks[t], seed); }, jobs);
}

int writeNeighbourSet(const QString &directory, int cleanPerCell, int scenePerCell,
                      unsigned long long seed, int jobs)
{
    std::vector<NeighbourTask> tasks;
    for (const Size &size : kSizes) {
        // Must be the same formula as in makeNeighbourItem, which compares the distance with its
        // own margin to choose the expected text and the class. For the three sizes the distances
        // are 5, 4, 3, then 6, 5, 4, then 5, 4, 3, so two impossible codewords always fit.
        const int margin = std::max(0, (symbolTypeFor(size.rows, size.cols).ecCodewords - 2) / 2);
        for (const int distance : {margin + 1, margin, margin - 1})
            for (const int impossible : {0, 2}) {
                for (int i = 0; i < cleanPerCell; ++i)
                    tasks.push_back({size, distance, impossible, i, false});
                for (int i = 0; i < scenePerCell; ++i)
                    tasks.push_back({size, distance, impossible, i, true});
            }
    }
    return writeItems(
        QDir(directory), tasks.size(),
        [&tasks, seed](size_t t) { return makeNeighbourItem(tasks[t], seed); }, jobs);
}

} // namespace damagesets
