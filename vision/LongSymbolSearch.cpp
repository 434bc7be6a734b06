/*
 * Finds an 8x32 symbol of which just one piece is outlined, by laying a template of its fixed
 * modules over the grey image at many centres, angles and sizes, and then tries to decode the best
 * fits. The entry for square quads hands suitable ones to the single-piece entry, which asks the
 * search for outlines and reads them in order of score. Inside the search, coarse places are
 * scored on a strong blur, refined on a lighter one and sorted. Positions are crop pixels until
 * the quads are built.
 */
#include "vision/LongSymbolSearch.h"

#include "decoder/DecodeRecords.h"
#include "decoder/Ecc200Geometry.h"
#include "vision/BilinearSample.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kRows = 8;
constexpr int kCols = 32;
constexpr int kBlockCols = 4;
constexpr int kBlocks = kCols / kBlockCols;
constexpr double kDegree = CV_PI / 180.0;
// Pixels per module, tested against the piece's width / 8, so pieces from 20 to 160 pixels wide
// are searched.
constexpr double kMinModule = 2.5;
constexpr double kMaxModule = 20.0;
constexpr double kSquarePiece = 1.6; // a piece this close to square may run either way
constexpr int kCoarseKept = 10;
// A place must read clearly better than texture does (a random place reads about 0.6).
constexpr double kMinScore = 0.72;
// Places that read clearly worse than the best one are rarely the symbol and each costs a fit.
constexpr double kCloseToBest = 0.05;

// A module of known colour. `dark` means set in the pattern, not dark in the image: the polarity
// of a block is worked out from the samples.
struct Cell
{
    float x = 0.0f; // module units from the symbol's centre, along the columns
    float y = 0.0f; // ... and down the rows
    bool dark = false;
    int block = 0;
};

// The finder and timing modules of both data regions, and the quiet-zone ring around them.
std::vector<Cell> searchCells()
{
    const SymbolGeometry geometry = symbolTypeFor(kRows, kCols);
    ModuleGrid pattern{kRows, kCols, QByteArray(kRows * kCols, 0)};
    applySymbolPatterns(pattern, geometry.symbolType);
    std::vector<Cell> cells;
    const auto add = [&](int r, int c, bool dark) {
        // Turns indices into centres about the symbol's middle: row 0, column 0 becomes (-15.5,
        // -3.5). The clamp puts quiet-zone column 32, where 32 / 4 is 8, into block 7, inside the
        // per-block arrays.
        cells.push_back({static_cast<float>(c + 0.5 - kCols / 2.0),
                         static_cast<float>(r + 0.5 - kRows / 2.0), dark,
                         std::clamp(c / kBlockCols, 0, kBlocks - 1)});
    };
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c)
            if (isRegionBorder(geometry, r, c))
                add(r, c, pattern.at(r, c) != 0);
    // Takes in the corners, which the row loop below leaves out, so no ring module counts twice.
    // The ring adds 2 * 34 + 2 * 8 = 84 light cells, some in each block.
    for (int c = -1; c <= kCols; ++c) {
        add(-1, c, false);
        add(kRows, c, false);
    }
    for (int r = 0; r < kRows; ++r) {
        add(r, -1, false);
        add(r, kCols, false);
    }
    return cells;
}

// A candidate position of the template. The score holds for the image it was measured on; -1 ranks
// below any measured score.
struct Place
{
    double x = 0.0, y = 0.0; // centre, crop pixels
    double angle = 0.0;      // direction of the columns (radians)
    double module = 0.0;
    double score = -1.0;
};

float sampleAt(const cv::Mat &image, double px, double py)
{
    return bilinearAt(image, static_cast<float>(px), static_cast<float>(py));
}

// Share of the pattern and quiet-zone modules on the right side of their block's midpoint, each
// block of columns in its own polarity (glare reverses some), plus a trace of contrast to break
// ties.
double placeScore(const cv::Mat &image, const std::vector<Cell> &cells, const Place &place,
                  std::vector<float> &samples)
{
    // (ex, ey) is one column step in pixels and (-ey, ex) one row step. At angle 0 with a 5-pixel
    // module, the cell at (-15.5, -3.5) lands 77.5 pixels left of the centre and 17.5 above it.
    const double ex = std::cos(place.angle) * place.module;
    const double ey = std::sin(place.angle) * place.module;
    samples.resize(cells.size());
    std::array<double, kBlocks> dark{}, light{};
    std::array<int, kBlocks> nDark{}, nLight{};
    for (size_t k = 0; k < cells.size(); ++k) {
        const Cell &cell = cells[k];
        // Rows run at right angles to the columns, clockwise on screen.
        const double px = place.x + cell.x * ex - cell.y * ey;
        const double py = place.y + cell.x * ey + cell.y * ex;
        samples[k] = sampleAt(image, px, py);
        if (cell.dark) {
            dark[cell.block] += samples[k];
            ++nDark[cell.block];
        } else {
            light[cell.block] += samples[k];
            ++nLight[cell.block];
        }
    }
    // A sample can be judged once its block's averages are complete, hence the second pass over
    // the stored samples.
    std::array<double, kBlocks> middle{}, sign{};
    double contrast = 0.0;
    for (int b = 0; b < kBlocks; ++b) {
        dark[b] /= std::max(nDark[b], 1);
        light[b] /= std::max(nLight[b], 1);
        middle[b] = 0.5 * (dark[b] + light[b]);
        sign[b] = light[b] >= dark[b] ? 1.0 : -1.0;
        contrast += std::abs(light[b] - dark[b]);
    }
    int agree = 0;
    for (size_t k = 0; k < cells.size(); ++k) {
        const int b = cells[k].block;
        // With light averaging 60 and dark 100, the middle is 80 and the sign -1, so a sample of
        // 95 gives -15 and reads dark. A sample exactly on the middle reads light.
        const bool readDark = sign[b] * (samples[k] - middle[b]) < 0.0;
        agree += readDark == cells[k].dark ? 1 : 0;
    }
    // An average contrast of 50 grey levels adds 0.005 to the share.
    return static_cast<double>(agree) / static_cast<double>(cells.size()) +
           1e-4 * contrast / kBlocks;
}

// Coordinate ascent of the score from steps of `step` modules (and degrees) down to a quarter.
void refine(const cv::Mat &image, const std::vector<Cell> &cells, Place &place,
            std::vector<float> &samples)
{
    // Expects place.score to be measured on this same image. The first round moves by a quarter
    // module, 1 degree and 4 % of the module size, the second by half of each; a round ends after
    // 10 passes or when a pass gains nothing.
    for (const double step : {0.25, 0.125}) {
        for (int pass = 0; pass < 10; ++pass) {
            bool improved = false;
            for (int parameter = 0; parameter < 4; ++parameter) {
                for (const double sign : {1.0, -1.0}) {
                    Place trial = place;
                    const double along = sign * step * place.module;
                    switch (parameter) {
                    case 0:
                        trial.x += along * std::cos(place.angle);
                        trial.y += along * std::sin(place.angle);
                        break;
                    case 1:
                        trial.x -= along * std::sin(place.angle);
                        trial.y += along * std::cos(place.angle);
                        break;
                    case 2:
                        trial.angle += sign * step * 4.0 * kDegree;
                        break;
                    default:
                        trial.module *= 1.0 + sign * step * 0.16;
                        break;
                    }
                    trial.score = placeScore(image, cells, trial, samples);
                    // The margin keeps rounding noise from counting as progress. A gain is kept at
                    // once, so the next parameter is tried from the improved place and the
                    // opposite sign is skipped.
                    if (trial.score > place.score + 1e-9) {
                        place = trial;
                        improved = true;
                        break;
                    }
                }
            }
            if (!improved)
                break;
        }
    }
}

// The remainder wraps the turn, so 359 and 1 degree are 2 apart while a half turn stays distinct.
// Module size is not compared: places that differ in size alone count as one.
bool samePlace(const Place &a, const Place &b)
{
    const double turn = std::remainder(a.angle - b.angle, 2.0 * CV_PI);
    return std::abs(turn) < 20.0 * kDegree && std::hypot(a.x - b.x, a.y - b.y) < a.module;
}

} // namespace

// Returns at most maxQuads outlines in the coordinates of `gray`, best first, or none for
// unsuitable input. `piece` must point to four corners.
std::vector<std::array<cv::Point2f, 4>>
longSymbolsAroundPiece(const cv::Mat &gray, const cv::Point2f piece[4], int maxQuads)
{
    std::vector<std::array<cv::Point2f, 4>> out;
    if (gray.empty() || gray.type() != CV_8UC1 || maxQuads <= 0)
        return out;
    std::vector<cv::Point2f> corners(piece, piece + 4);
    for (const cv::Point2f &pt : corners)
        if (!std::isfinite(pt.x) || !std::isfinite(pt.y))
            return out;
    const cv::RotatedRect box = cv::minAreaRect(corners);
    const double wide = std::max(box.size.width, box.size.height);
    const double narrow = std::min(box.size.width, box.size.height);
    // The box angle belongs to its width side, so a taller box needs a quarter turn more: width
    // 10, height 40 at 30 degrees gives a long axis at 120.
    const double longAngle =
        (box.size.width >= box.size.height ? box.angle : box.angle + 90.0) * kDegree;

    struct Axis
    {
        double angle, width, length;
    };
    // An axis takes the piece's side across it as the symbol's 8 rows. A 60x40 piece has ratio 1.5
    // and is tried both ways; 70x40 has 1.75 and is tried along its long side alone.
    std::vector<Axis> axes = {{longAngle, narrow, wide}};
    if (wide < kSquarePiece * narrow)
        axes.push_back({longAngle + CV_PI / 2.0, wide, narrow});

    // Work on a crop that holds the longest symbol any axis allows.
    double reach = 0.0;
    // A piece 40 pixels wide gives 40 / 8 * 1.25 * 36 = 225 pixels each way, room for the largest
    // scale tried with its centre shifted along the piece.
    for (const Axis &axis : axes)
        reach = std::max(reach, axis.width / kRows * 1.25 * (kCols + 4));
    const cv::Rect frame(0, 0, gray.cols, gray.rows);
    const cv::Rect area = cv::Rect(cv::Point(static_cast<int>(box.center.x - reach),
                                             static_cast<int>(box.center.y - reach)),
                                   cv::Point(static_cast<int>(box.center.x + reach) + 1,
                                             static_cast<int>(box.center.y + reach) + 1)) &
                          frame;
    if (area.width < 16 || area.height < 16)
        return out;
    const double ox = area.x, oy = area.y;
    const double cx = box.center.x - ox, cy = box.center.y - oy;

    const std::vector<Cell> cells = searchCells();
    std::vector<float> samples;
    std::vector<Place> coarse;
    cv::Mat image;
    gray(area).convertTo(image, CV_32F);
    cv::Mat blurred;
    for (const Axis &axis : axes) {
        const double module0 = axis.width / kRows;
        if (module0 < kMinModule || module0 > kMaxModule)
            continue;
        // The blur grows with the module, so a single sample speaks for its surroundings and
        // half-module steps do not miss the symbol.
        cv::GaussianBlur(image, blurred, cv::Size(), std::max(0.7, module0 / 3.0));
        for (const double scale : {0.8, 0.88, 0.96, 1.04, 1.12, 1.2}) {
            const double module = module0 * scale;
            // The symbol covers the piece: its centre lies within this far of the piece's.
            const double slack = std::max(0.0, (kCols * module - axis.length) / 2.0) + module;
            // The piece does not tell which end holds the finder, so both directions are scored.
            for (const double turn : {0.0, CV_PI}) {
                for (const double tilt : {-3.0, 0.0, 3.0}) {
                    Place place;
                    place.module = module;
                    place.angle = axis.angle + turn + tilt * kDegree;
                    // Centres move along the untilted axis, since the slack was measured on the
                    // piece; the tilt turns just the template.
                    const double ax = std::cos(axis.angle), ay = std::sin(axis.angle);
                    for (double along = -slack; along <= slack; along += module / 2.0) {
                        for (double across = -1.5; across <= 1.5; across += 0.5) {
                            place.x = cx + along * ax - across * module * ay;
                            place.y = cy + along * ay + across * module * ax;
                            place.score = placeScore(blurred, cells, place, samples);
                            if (place.score < kMinScore)
                                continue;
                            // Keep the best few places that differ.
                            auto same =
                                std::find_if(coarse.begin(), coarse.end(),
                                             [&](const Place &p) { return samePlace(p, place); });
                            // Merging neighbours keeps one strong position from filling the list
                            // with near copies of itself.
                            if (same != coarse.end()) {
                                if (place.score > same->score)
                                    *same = place;
                                continue;
                            }
                            if (static_cast<int>(coarse.size()) < kCoarseKept) {
                                coarse.push_back(place);
                                continue;
                            }
                            auto worst = std::min_element(
                                coarse.begin(), coarse.end(),
                                [](const Place &a, const Place &b) { return a.score < b.score; });
                            if (place.score > worst->score)
                                *worst = place;
                        }
                    }
                }
            }
        }
    }
    if (coarse.empty())
        return out;

    // Refined on a lighter blur, best first.
    const double module0 = coarse.front().module;
    // One blur serves all kept places, so that their refined scores can be ranked together.
    cv::GaussianBlur(image, blurred, cv::Size(), std::max(0.5, module0 / 6.0));
    for (Place &place : coarse) {
        // The coarse score came from another blur and would mislead the comparisons in refine, so
        // it is measured afresh.
        place.score = placeScore(blurred, cells, place, samples);
        refine(blurred, cells, place, samples);
    }
    std::sort(coarse.begin(), coarse.end(),
              [](const Place &a, const Place &b) { return a.score > b.score; });
    for (const Place &place : coarse) {
        // The list is sorted, so the first place that falls short ends the loop: with a best score
        // of 0.90, it stops below 0.85.
        if (static_cast<int>(out.size()) >= maxQuads ||
            place.score < coarse.front().score - kCloseToBest)
            break;
        const double ex = std::cos(place.angle) * place.module;
        const double ey = std::sin(place.angle) * place.module;
        std::array<cv::Point2f, 4> quad;
        // Corners are the outer edges of the pattern without the quiet zone, running from row 0,
        // column 0 along the columns first.
        const double u[4] = {-kCols / 2.0, kCols / 2.0, kCols / 2.0, -kCols / 2.0};
        const double v[4] = {-kRows / 2.0, -kRows / 2.0, kRows / 2.0, kRows / 2.0};
        for (int j = 0; j < 4; ++j)
            quad[j] = cv::Point2f(static_cast<float>(ox + place.x + u[j] * ex - v[j] * ey),
                                  static_cast<float>(oy + place.y + u[j] * ey + v[j] * ex));
        out.push_back(quad);
    }
    return out;
}

namespace {

// Measures the upright bounding box, not the quad's own sides: a 160x40 quad at 45 degrees spans
// about 141 pixels.
bool withinSide(const cv::Point2f quad[4], int maxSide)
{
    const cv::Rect box = cv::boundingRect(std::vector<cv::Point2f>(quad, quad + 4));
    return std::max(box.width, box.height) <= maxSide;
}

bool closeToSquare(const cv::Point2f q[4])
{
    const double across = (cv::norm(q[1] - q[0]) + cv::norm(q[2] - q[3])) / 2.0;
    const double down = (cv::norm(q[2] - q[1]) + cv::norm(q[3] - q[0])) / 2.0;
    // Sides of 60 and 40 pass, as 60 < 1.6 * 40. The floor of 1 pixel keeps a collapsed side from
    // making the limit zero.
    return std::max(across, down) < kSquarePiece * std::max(std::min(across, down), 1.0);
}

} // namespace

// Returns the first read that decodes, otherwise the last failed one, or a default read if no
// place was tried.
FittedGridRead readLongSymbolAroundPiece(const cv::Mat &gray, const cv::Point2f piece[4],
                                         int maxPlaces, int maxSide)
{
    FittedGridRead read;
    bool first = true;
    for (const auto &place : longSymbolsAroundPiece(gray, piece, maxPlaces)) {
        if (!withinSide(place.data(), maxSide))
            continue;
        read = readGridInPlace(gray, place.data(), kRows, kCols);
        // The fitted read is spent on the best-ranked place within maxSide; places skipped for
        // size do not use up this second chance.
        if (!read.decode.ok && first)
            read = readFittedGrid(gray, place.data());
        first = false;
        if (read.decode.ok)
            return read;
    }
    return read;
}

// Takes the quads in the caller's order and stops at the first decode, so likelier quads belong in
// front. A failed result is that of the last piece searched.
FittedGridRead readLongSymbolAroundSquares(const cv::Mat &gray,
                                           const std::vector<std::array<cv::Point2f, 4>> &quads,
                                           int maxPieces, int maxPlaces, int maxSide)
{
    FittedGridRead read;
    int searched = 0;
    for (const auto &quad : quads) {
        if (searched >= maxPieces)
            break;
        if (!withinSide(quad.data(), maxSide) || !closeToSquare(quad.data()))
            continue;
        // Counted after the size and shape tests, so rejected quads do not use up maxPieces, which
        // bounds the number of costly searches.
        ++searched;
        read = readLongSymbolAroundPiece(gray, quad.data(), maxPlaces, maxSide);
        if (read.decode.ok)
            return read;
    }
    return read;
}
