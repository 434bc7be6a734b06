/*
 * Draws Data Matrix symbols on simulated metal and saves them as JPEG frames with a list of the
 * expected readings, one directory per kind of difficulty. writeSets gives each set its own
 * generator and calls makeItem for each item, which lays a symbol on a metal background, adds the
 * set's difficulty, then blur and noise. Images stay in floating point through all these steps and
 * are cut to 8 bits only in writeFrame, so intermediate values may leave the range 0 to 255. Items
 * of a set share one generator, so each depends on the draws made before it.
 */
#include "SyntheticSets.h"

#include "common/UinSymbol.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <random>

namespace syntheticsets {
namespace {

using Rng = std::mt19937;

double uniform(Rng &rng, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Both ends are included: 0 and 3 give four possible values.
int uniformInt(Rng &rng, int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Sixteen random digits without a fixed start, so leading zeros occur and the text must not be
// handled as a number.
QString randomUin(Rng &rng)
{
    QString text;
    for (int i = 0; i < 16; ++i)
        text += QChar('0' + uniformInt(rng, 0, 9));
    return text;
}

// Brushed, unevenly lit metal.
cv::Mat metal(cv::Size size, Rng &rng)
{
    cv::Mat noise(size, CV_32F);
    cv::randn(noise, 0.0, 14.0);
    // Averaging 25 pixels along the row and none across it turns the noise into horizontal
    // streaks, like brush marks. It also shrinks the spread about fivefold, from 14 to roughly 3
    // grey levels, which is why the noise starts out so strong.
    cv::blur(noise, noise, cv::Size(25, 1));
    cv::Mat fine(size, CV_32F);
    cv::randn(fine, 0.0, 3.0);
    // Only the brightness and the slope come from rng. cv::randn uses OpenCV's own generator, so
    // the image size does not affect later draws from rng.
    const double base = uniform(rng, 105, 165);
    const double slope = uniform(rng, -30, 30);
    cv::Mat out(size, CV_32F);
    for (int y = 0; y < size.height; ++y) {
        float *row = out.ptr<float>(y);
        const float *n = noise.ptr<float>(y);
        const float *f = fine.ptr<float>(y);
        // The light changes evenly from left to right around the base: base 120 and slope 30 run
        // from 105 at the left edge to about 135 at the right.
        for (int x = 0; x < size.width; ++x)
            row[x] = float(base + slope * (double(x) / size.width - 0.5) + n[x] + f[x]);
    }
    return out;
}

ModuleGrid pickSymbol(const QString &text, Rng &rng)
{
    // 16x16 is listed twice, so it is drawn half of the time and the other two sizes a quarter
    // each.
    static const int shapes[][2] = {{16, 16}, {16, 16}, {14, 14}, {8, 32}};
    const auto &shape = shapes[uniformInt(rng, 0, 3)];
    return testkit::encodeSymbol(text, shape[0], shape[1]);
}

// The symbol as a float image: dark modules `dark`, light `light`, a quiet zone of 2 modules.
cv::Mat symbolImage(const ModuleGrid &grid, int modulePx, double dark, double light,
                    bool dots = false, Rng *rng = nullptr)
{
    // Callers size their quads with the same margin: place adds 4 modules to each side and the
    // negatives use 16 + 4 = 20. Changing it here alone would stretch the symbol.
    const int quiet = 2;
    const int w = (grid.cols + 2 * quiet) * modulePx;
    const int h = (grid.rows + 2 * quiet) * modulePx;
    cv::Mat image(h, w, CV_32F, cv::Scalar(light));
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.cols; ++c) {
            if (!grid.at(r, c))
                continue;
            const double x0 = (c + quiet) * modulePx;
            const double y0 = (r + quiet) * modulePx;
            // Dots need rng, which may be null otherwise. The shift of at most 0.08 and the radius
            // of at most 0.42 add up to half a module, so apart from rounding a dot stays in its
            // own cell.
            if (dots) {
                const double jx = uniform(*rng, -0.08, 0.08) * modulePx;
                const double jy = uniform(*rng, -0.08, 0.08) * modulePx;
                const double radius = uniform(*rng, 0.32, 0.42) * modulePx;
                cv::circle(image,
                           cv::Point(int(x0 + modulePx / 2.0 + jx), int(y0 + modulePx / 2.0 + jy)),
                           int(std::lround(radius)), cv::Scalar(dark), cv::FILLED, cv::LINE_AA);
            } else {
                cv::rectangle(image, cv::Rect(int(x0), int(y0), modulePx, modulePx),
                              cv::Scalar(dark), cv::FILLED);
            }
        }
    }
    return image;
}

// Warps the symbol onto the background through the destination quad; the metal's texture shows
// through the symbol (it is marked on the metal, not printed on paper).
void compose(cv::Mat &background, const cv::Mat &symbol, const std::array<cv::Point2f, 4> &quad,
             double textureShow = 0.45)
{
    // Corners go clockwise from the top left, in the same order as squareQuad returns them;
    // another order would mirror or turn the symbol.
    const cv::Point2f src[4] = {{0, 0},
                                {float(symbol.cols), 0},
                                {float(symbol.cols), float(symbol.rows)},
                                {0, float(symbol.rows)}};
    const cv::Mat transform = cv::getPerspectiveTransform(src, quad.data());
    cv::Mat warped, mask;
    cv::warpPerspective(symbol, warped, transform, background.size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(0));
    // An image of ones warped in the same way tells how much of each pixel the symbol covers: 1
    // inside, 0 outside and a fraction along the edge.
    cv::warpPerspective(cv::Mat(symbol.size(), CV_32F, cv::Scalar(1.0)), mask, transform,
                        background.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    // Taken before the loop changes the background, so all pixels are compared with the same
    // level.
    const double mean = cv::mean(background)[0];
    for (int y = 0; y < background.rows; ++y) {
        float *bg = background.ptr<float>(y);
        const float *s = warped.ptr<float>(y);
        const float *m = mask.ptr<float>(y);
        for (int x = 0; x < background.cols; ++x) {
            if (m[x] <= 0.0f)
                continue;
            // Only the metal's deviation from its mean is added, which leaves the symbol's grey
            // level in place: a module of 50 over metal 10 above the mean becomes 50 + 0.45 * 10 =
            // 54.5.
            const float marked = float(s[x] + textureShow * (bg[x] - mean));
            bg[x] = m[x] * marked + (1.0f - m[x]) * bg[x];
        }
    }
}

// A square quad of side `side` at `center`, turned by `degrees`.
std::array<cv::Point2f, 4> squareQuad(cv::Point2f center, double width, double height,
                                      double degrees)
{
    // As y points down in an image, a positive angle turns the quad clockwise on screen.
    const double a = degrees * CV_PI / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double hw = width / 2.0, hh = height / 2.0;
    const double corners[4][2] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    std::array<cv::Point2f, 4> quad;
    for (int i = 0; i < 4; ++i)
        quad[i] = cv::Point2f(float(center.x + c * corners[i][0] - s * corners[i][1]),
                              float(center.y + s * corners[i][0] + c * corners[i][1]));
    return quad;
}

// Adds a round bright spot that falls off as a Gaussian: the full amplitude at the center, about
// 61 percent of it at a distance of sigma. Sums above 255 are left as they are and turn white when
// the frame is saved.
void addGlare(cv::Mat &image, cv::Point2f center, double sigma, double amplitude)
{
    for (int y = 0; y < image.rows; ++y) {
        float *row = image.ptr<float>(y);
        const double dy = y - center.y;
        for (int x = 0; x < image.cols; ++x) {
            const double dx = x - center.x;
            row[x] += float(amplitude * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma)));
        }
    }
}

void addNoise(cv::Mat &image, double sigma)
{
    cv::Mat noise(image.size(), CV_32F);
    cv::randn(noise, 0.0, sigma);
    image += noise;
}

void damageGrid(ModuleGrid &grid, double fraction, Rng &rng)
{
    // Interior modules only: the finder and timing border stay, as on a scratched symbol.
    const int interior = (grid.rows - 2) * (grid.cols - 2);
    const int flips = int(std::lround(interior * fraction));
    // The same module can be drawn twice and is then flipped back, so the count is an upper limit.
    // For 16x16 the interior has 14 * 14 = 196 modules: a fraction of 0.01 gives 2 draws, 0.025
    // gives 5.
    for (int i = 0; i < flips; ++i) {
        const int r = uniformInt(rng, 1, grid.rows - 2);
        const int c = uniformInt(rng, 1, grid.cols - 2);
        grid.cells[r * grid.cols + c] = char(1 - grid.cells[r * grid.cols + c]);
    }
}

void addScratches(cv::Mat &image, cv::Point2f center, double extent, int count, Rng &rng)
{
    for (int i = 0; i < count; ++i) {
        // Half a turn covers all directions, since a line looks the same from both ends.
        const double a = uniform(rng, 0, CV_PI);
        const cv::Point2f d(float(std::cos(a) * extent), float(std::sin(a) * extent));
        const cv::Point2f offset(float(uniform(rng, -extent / 3, extent / 3)),
                                 float(uniform(rng, -extent / 3, extent / 3)));
        // The line reaches `extent` to both sides of its middle, so it is twice that long, and its
        // middle lies off the center by up to a third of it in x and y. Bright and dark scratches
        // are equally likely.
        cv::line(image, center + offset - d, center + offset + d,
                 cv::Scalar(uniform(rng, 0, 1) < 0.5 ? 30 : 235), uniformInt(rng, 1, 3),
                 cv::LINE_AA);
    }
}

struct Item
{
    QString expected; // empty for a negative
    std::vector<cv::Mat> frames;
};

// Keeps the center in the middle fifth of each axis: x from 512 to 768 and y from 288 to 432 for
// 1280x720, which leaves room for the turned symbol.
cv::Point2f jitteredCenter(cv::Size size, Rng &rng)
{
    return cv::Point2f(float(size.width * uniform(rng, 0.4, 0.6)),
                       float(size.height * uniform(rng, 0.4, 0.6)));
}

// One symbol on metal, square-on and turned; the common start of most sets.
struct Placed
{
    QString uin;
    ModuleGrid grid;
    int modulePx = 0;
    cv::Point2f center;
    // In pixels, with the quiet zone included. They belong to modulePx and must be worked out
    // again when it changes.
    double width = 0, height = 0;
};

// The size of the symbol is known only after pickSymbol, so width and height come last: 8x32 at 9
// pixels gives 36 * 9 = 324 by 12 * 9 = 108.
Placed place(cv::Size size, Rng &rng, int minPx, int maxPx)
{
    Placed p;
    p.uin = randomUin(rng);
    p.grid = pickSymbol(p.uin, rng);
    p.modulePx = uniformInt(rng, minPx, maxPx);
    p.center = jitteredCenter(size, rng);
    p.width = (p.grid.cols + 4) * p.modulePx;
    p.height = (p.grid.rows + 4) * p.modulePx;
    return p;
}

// Makes one item of the named set. The names compared here must match setNames(); with an unknown
// name the item has no frames.
Item makeItem(const QString &set, cv::Size size, Rng &rng)
{
    Item item;
    cv::Mat frame = metal(size, rng);
    if (set == "negatives") {
        // Kind 0 is bare metal, 1 a symbol with another text, 2 a symbol with 15 digits, one short
        // of a UIN, and 3 a ruined symbol. The branch returns before a UIN is placed, so expected
        // stays empty.
        const int kind = uniformInt(rng, 0, 3);
        if (kind == 1 || kind == 2) {
            const QString text =
                kind == 1 ? QStringLiteral("AU585-R12") : QString(randomUin(rng)).left(15);
            const ModuleGrid grid = testkit::encodeSymbol(text, 16, 16);
            const int px = uniformInt(rng, 6, 9);
            compose(
                frame, symbolImage(grid, px, 50, 200),
                squareQuad(jitteredCenter(size, rng), 20.0 * px, 20.0 * px, uniform(rng, -20, 20)));
        } else if (kind == 3) {
            // A finder and timing border around random modules: looks like a symbol, holds none.
            ModuleGrid grid = testkit::encodeSymbol(randomUin(rng), 16, 16);
            // 0.6 of 196 interior modules is 118 draws. Some hit the same module again, so fewer
            // end up changed, still far more than error correction can undo.
            damageGrid(grid, 0.6, rng);
            const int px = uniformInt(rng, 6, 9);
            compose(frame, symbolImage(grid, px, 50, 200),
                    squareQuad(jitteredCenter(size, rng), 20.0 * px, 20.0 * px, 0));
        }
        addNoise(frame, 3);
        item.frames.push_back(frame);
        return item;
    }

    Placed p = place(size, rng, 5, 9);
    item.expected = p.uin;
    // Drawn for every set, also where a set does not use them, so each one starts from the same
    // sequence of draws. Dark and light are at least 90 grey levels apart.
    const double dark = uniform(rng, 35, 80);
    const double light = uniform(rng, 170, 215);
    const double turn = uniform(rng, -25, 25);

    if (set == "clean") {
        compose(frame, symbolImage(p.grid, p.modulePx, dark, light),
                squareQuad(p.center, p.width, p.height, uniform(rng, -8, 8)), 0.2);
        // Blur comes before noise here and in the other sets: the optics soften the picture, while
        // sensor noise stays sharp from pixel to pixel.
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), 0.6);
        addNoise(frame, 2);
        item.frames.push_back(frame);
    } else if (set == "glare") {
        // Low contrast and a hot spot that wanders over the symbol from frame to frame.
        const cv::Mat symbol = symbolImage(p.grid, p.modulePx, dark + 40, light);
        // Raising dark by 40 brings the smallest gap to light down from 90 to 50 grey levels.
        compose(frame, symbol, squareQuad(p.center, p.width, p.height, turn));
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), 0.7);
        const double sigma = uniform(rng, 0.18, 0.35) * p.width;
        const double amplitude = uniform(rng, 110, 200);
        const double start = uniform(rng, 0, 2 * CV_PI);
        // The spot moves 0.9 radians a frame on an ellipse around the center, 4.5 in all, so it
        // covers different modules each time and no spot is visited twice.
        for (int k = 0; k < 6; ++k) {
            // Each frame starts from the copy without glare; otherwise the spots would pile up.
            cv::Mat f = frame.clone();
            const double a = start + k * 0.9;
            addGlare(f,
                     p.center + cv::Point2f(float(std::cos(a) * 0.3 * p.width),
                                            float(std::sin(a) * 0.3 * p.height)),
                     sigma, amplitude);
            addNoise(f, 3);
            item.frames.push_back(f);
        }
    } else if (set == "blur") {
        compose(frame, symbolImage(p.grid, p.modulePx, dark, light),
                squareQuad(p.center, p.width, p.height, turn));
        // The blur grows with the module, so small and large symbols are equally hard: at 9 pixels
        // sigma lies between 2.7 and 4.95 pixels.
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), p.modulePx * uniform(rng, 0.3, 0.55));
        addNoise(frame, 4);
        item.frames.push_back(frame);
    } else if (set == "dots") {
        // Dots need larger modules, so the size is drawn again, and the width and height that
        // place worked out no longer fit. The quad below uses new ones.
        p.modulePx = uniformInt(rng, 8, 12);
        const double w = (p.grid.cols + 4) * p.modulePx, h = (p.grid.rows + 4) * p.modulePx;
        // The metal's mean serves as the light level, so the area between the dots blends in with
        // its surroundings and only the dots stand out.
        const double metalLevel = cv::mean(frame)[0];
        compose(frame,
                symbolImage(p.grid, p.modulePx, metalLevel - uniform(rng, 55, 85), metalLevel, true,
                            &rng),
                squareQuad(p.center, w, h, turn), 0.8);
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), 0.8);
        addNoise(frame, 4);
        item.frames.push_back(frame);
    } else if (set == "inversion") {
        // Light and dark trade places: dark modules are drawn bright, and the quiet zone becomes
        // dark.
        compose(frame, symbolImage(p.grid, p.modulePx, light, dark),
                squareQuad(p.center, p.width, p.height, turn));
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), 0.7);
        addNoise(frame, 3);
        item.frames.push_back(frame);
    } else if (set == "perspective") {
        std::array<cv::Point2f, 4> quad = squareQuad(p.center, p.width, p.height, turn);
        // Each corner moves on its own by at most 0.18 of the shorter side in x and in y, so the
        // corners of a narrow 8x32 symbol cannot meet or change places.
        const double reach = std::min(p.width, p.height) * uniform(rng, 0.08, 0.18);
        for (cv::Point2f &corner : quad)
            corner +=
                cv::Point2f(float(uniform(rng, -reach, reach)), float(uniform(rng, -reach, reach)));
        compose(frame, symbolImage(p.grid, p.modulePx, dark, light), quad);
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), 0.7);
        addNoise(frame, 3);
        item.frames.push_back(frame);
    } else if (set == "damage") {
        ModuleGrid damaged = p.grid;
        // Within what Reed-Solomon can correct: a few modules, plus scratches across the symbol.
        damageGrid(damaged, uniform(rng, 0.01, 0.025), rng);
        compose(frame, symbolImage(damaged, p.modulePx, dark, light),
                squareQuad(p.center, p.width, p.height, turn));
        // Drawn after the symbol is on the metal, so they run on past its edges, and before the
        // blur, so they are softened with it.
        addScratches(frame, p.center, 0.6 * p.width, uniformInt(rng, 1, 3), rng);
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), 0.6);
        addNoise(frame, 3);
        item.frames.push_back(frame);
    }
    return item;
}

bool writeFrame(const QString &path, const cv::Mat &frame)
{
    cv::Mat bytes;
    // The conversion rounds and limits values to 0 to 255, so glare above white is clipped as in
    // an overexposed picture.
    frame.convertTo(bytes, CV_8U);
    cv::Mat bgr;
    cv::cvtColor(bytes, bgr, cv::COLOR_GRAY2BGR);
    return cv::imwrite(path.toStdString(), bgr, {cv::IMWRITE_JPEG_QUALITY, 92});
}

} // namespace

// The position in this list sets the seed, from 7001 for clean to 7008 for negatives. A name put
// in the middle would change the sets after it, so new ones belong at the end, along with a branch
// in makeItem.
QStringList setNames()
{
    return {"clean", "glare", "blur", "dots", "inversion", "perspective", "damage", "negatives"};
}

// Writes all sets and returns the path of each list. The first failure ends the run with an empty
// result, though sets finished before it stay on disk.
QStringList writeSets(const QString &directory, int itemsPerSet)
{
    QStringList files;
    quint32 seed = 7001;
    for (const QString &set : setNames()) {
        // A fresh generator per set keeps a change in one set from shifting the draws of the next.
        // With more items per set, the first ones keep their UINs and places.
        Rng rng(seed++);
        const QDir dir(QDir(directory).filePath(set));
        if (!QDir().mkpath(dir.path())) {
            std::fprintf(stderr, "cannot create %s\n", qPrintable(dir.path()));
            return {};
        }
        const cv::Size size = set == "clean" ? cv::Size(1920, 1080) : cv::Size(1280, 720);
        QFile list(dir.filePath("items.jsonl"));
        if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(list.fileName()));
            return {};
        }
        for (int i = 0; i < itemsPerSet; ++i) {
            const QString id = QStringLiteral("%1-%2").arg(set).arg(i, 3, 10, QChar('0'));
            const Item item = makeItem(set, size, rng);
            QJsonArray frames;
            for (size_t k = 0; k < item.frames.size(); ++k) {
                const QString name = QStringLiteral("%1-%2.jpg").arg(id).arg(k);
                if (!writeFrame(dir.filePath(name), item.frames[k])) {
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(dir.filePath(name)));
                    return {};
                }
                frames.append(name);
            }
            // Written once all frames of the item are saved, so a listed frame exists on disk. The
            // names are relative to the list's own directory.
            const QJsonObject line{{"id", id}, {"expected", item.expected}, {"frames", frames}};
            list.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        }
        files << list.fileName();
    }
    return files;
}

} // namespace syntheticsets
