#include "decoder/ZxingCompat.h"

#include "decoder/DecodeRecords.h"
#include "decoder/ModuleFusion.h"

#include <ZXing/ReadBarcode.h>
#include <dmtx.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace zxcompat {

namespace {

// Sizes the sampler tries, in order; the first of equal scores wins.
constexpr std::array<std::pair<int, int>, 20> kSymbolSizes{{
    {10, 10}, {12, 12}, {14, 14}, {16, 16}, {18, 18}, {20, 20}, {22, 22},
    {24, 24}, {26, 26}, {8, 18},  {8, 32},  {12, 26}, {12, 36}, {16, 36},
    {16, 48}, {32, 32}, {36, 36}, {40, 40}, {44, 44}, {48, 48},
}};

constexpr double kMinSymbolScore = 0.6;
constexpr int kMaxCandidates = 6;
constexpr int kMaxLocatedCandidates = 2;
// Below this size in a downscaled layer a symbol's modules are too small to locate there; the
// finer layers locate it.
constexpr int kMinLocateSide = 48;
// Candidate crop pixels any image may read, however small it is itself.
constexpr qint64 kMinCropBudget = 720 * 720;
// Crops whose grey levels (1st to 99th percentile) span less are stretched before reading.
constexpr int kFaintRange = 96;
// Candidates up to this size (layer pixels) get a crop four times their size.
constexpr int kWideMarginSide = 96;

cv::Mat asMat(const GreyView &image)
{
    return cv::Mat(image.height, image.width, CV_8UC1, const_cast<std::uint8_t *>(image.data),
                   static_cast<size_t>(image.rowStride > 0 ? image.rowStride : image.width));
}

GreyView asView(const cv::Mat &mat)
{
    return {mat.data, mat.cols, mat.rows, static_cast<int>(mat.step)};
}

// Bilinear grey value at a point in pixel-edge coordinates (pixel x covers [x, x + 1)).
double greyAt(const GreyView &image, double x, double y)
{
    if (!std::isfinite(x) || !std::isfinite(y))
        return 128.0; // a degenerate quadrilateral: no information
    const double fx = std::clamp(x - 0.5, 0.0, image.width - 1.0);
    const double fy = std::clamp(y - 0.5, 0.0, image.height - 1.0);
    const int x0 = static_cast<int>(fx);
    const int y0 = static_cast<int>(fy);
    const int x1 = std::min(x0 + 1, image.width - 1);
    const int y1 = std::min(y0 + 1, image.height - 1);
    const double ax = fx - x0;
    const double ay = fy - y0;
    const auto px = [&image](int xx, int yy) {
        return static_cast<double>(image.data[static_cast<size_t>(yy) * image.rowStride + xx]);
    };
    return (1 - ay) * ((1 - ax) * px(x0, y0) + ax * px(x1, y0)) +
           ay * ((1 - ax) * px(x0, y1) + ax * px(x1, y1));
}

// Two-class threshold (iterated means) over module samples.
double twoClassThreshold(const std::vector<double> &values)
{
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    double t = (*lo + *hi) / 2;
    for (int i = 0; i < 8; ++i) {
        double sumDark = 0, sumLight = 0;
        int nDark = 0, nLight = 0;
        for (const double v : values) {
            if (v < t) {
                sumDark += v;
                ++nDark;
            } else {
                sumLight += v;
                ++nLight;
            }
        }
        if (nDark == 0 || nLight == 0)
            break;
        t = (sumDark / nDark + sumLight / nLight) / 2;
    }
    return t;
}

ModuleGrid sampleGrid(const GreyView &image, const cv::Matx33d &homography, int rows, int cols)
{
    std::vector<double> values(static_cast<size_t>(rows * cols));
    static constexpr double kOffsets[5][2] = {{0, 0}, {-0.2, 0}, {0.2, 0}, {0, -0.2}, {0, 0.2}};
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            double sum = 0;
            for (const auto &o : kOffsets) {
                const cv::Vec3d p = homography * cv::Vec3d(c + 0.5 + o[0], r + 0.5 + o[1], 1.0);
                sum += greyAt(image, p[0] / p[2], p[1] / p[2]);
            }
            values[r * cols + c] = sum / 5;
        }
    }
    const double threshold = twoClassThreshold(values);
    ModuleGrid grid{rows, cols, QByteArray(rows * cols, 0)};
    for (int i = 0; i < rows * cols; ++i)
        grid.cells[i] = values[i] < threshold ? 1 : 0;
    return grid;
}

bool samePosition(const ZXing::QuadrilateralI &a, const ZXing::QuadrilateralI &b)
{
    const auto centre = [](const ZXing::QuadrilateralI &q) {
        return cv::Point2d((q[0].x + q[1].x + q[2].x + q[3].x) / 4.0,
                           (q[0].y + q[1].y + q[2].y + q[3].y) / 4.0);
    };
    const auto diagonal = [](const ZXing::QuadrilateralI &q) {
        return std::min(std::hypot(q[0].x - q[2].x, q[0].y - q[2].y),
                        std::hypot(q[1].x - q[3].x, q[1].y - q[3].y));
    };
    const cv::Point2d d = centre(a) - centre(b);
    return std::hypot(d.x, d.y) < 0.5 * std::max(1.0, std::min(diagonal(a), diagonal(b)));
}

bool containsPoint(const ZXing::QuadrilateralI &q, int x, int y)
{
    std::vector<cv::Point> contour{
        {q[0].x, q[0].y}, {q[1].x, q[1].y}, {q[2].x, q[2].y}, {q[3].x, q[3].y}};
    return cv::pointPolygonTest(contour, cv::Point2f(static_cast<float>(x), static_cast<float>(y)),
                                false) >= 0;
}

// Where an image that was read lies in the full image: a pixel edge p of the read image is at
// (p + offset) * scale in the full image (a crop of a pyramid layer).
struct Placement
{
    int offsetX = 0;
    int offsetY = 0;
    int scale = 1;

    cv::Point2d toFull(double x, double y) const
    {
        return {(x + offsetX) * scale, (y + offsetY) * scale};
    }
    ZXing::QuadrilateralI toFull(const ZXing::QuadrilateralI &q) const
    {
        ZXing::QuadrilateralI out;
        for (int i = 0; i < 4; ++i)
            out[i] = ZXing::PointI((q[i].x + offsetX) * scale, (q[i].y + offsetY) * scale);
        return out;
    }
};

using QuadF = std::array<cv::Point2d, 4>;

ZXing::QuadrilateralI rounded(const QuadF &q)
{
    ZXing::QuadrilateralI out;
    for (int i = 0; i < 4; ++i)
        out[i] = ZXing::PointI(static_cast<int>(std::lround(q[i].x)),
                               static_cast<int>(std::lround(q[i].y)));
    return out;
}

QuadF toQuadF(const ZXing::QuadrilateralI &q)
{
    return {cv::Point2d(q[0].x, q[0].y), cv::Point2d(q[1].x, q[1].y), cv::Point2d(q[2].x, q[2].y),
            cv::Point2d(q[3].x, q[3].y)};
}

SymbolMatrix sampleMatrix(const GreyView &image, const QuadF &position)
{
    if (image.data == nullptr || image.width < 2 || image.height < 2)
        return {};
    std::array<cv::Point2f, 4> quad;
    for (int i = 0; i < 4; ++i)
        quad[i] = cv::Point2f(static_cast<float>(position[i].x), static_cast<float>(position[i].y));
    const std::vector<cv::Point2f> contour(quad.begin(), quad.end());
    if (std::abs(cv::contourArea(contour)) < 16)
        return {};

    ModuleGrid best;
    double bestScore = -1;
    for (const auto &[rows, cols] : kSymbolSizes) {
        const std::array<cv::Point2f, 4> lattice{cv::Point2f(0, 0), cv::Point2f(cols, 0),
                                                 cv::Point2f(cols, rows), cv::Point2f(0, rows)};
        const cv::Mat h = cv::getPerspectiveTransform(lattice.data(), quad.data());
        const ModuleGrid grid = sampleGrid(image, cv::Matx33d(h), rows, cols);
        const double score = finderTimingScore(grid);
        if (score > bestScore) {
            bestScore = score;
            best = grid;
        }
    }
    if (bestScore < kMinSymbolScore)
        return {};
    SymbolMatrix matrix{best.cols, best.rows, {}};
    matrix.pixels.reserve(best.cells.size());
    for (const char cell : best.cells)
        matrix.pixels.push_back(cell ? 0 : 255);
    return matrix;
}

// RAII for the libdmtx handles of one region search.
struct DmtxSearch
{
    DmtxImage *image = nullptr;
    DmtxDecode *decode = nullptr;
    ~DmtxSearch()
    {
        if (decode)
            dmtxDecodeDestroy(&decode);
        if (image)
            dmtxImageDestroy(&image);
    }
};

// The outer corners (pixel edges, top-left first) of the first symbol libdmtx finds.
std::optional<QuadF> locateQuad(const GreyView &image, int timeoutMs)
{
    if (image.data == nullptr || image.width < 16 || image.height < 16)
        return std::nullopt;
    // libdmtx wants tightly packed pixels it may not modify: give it its own copy.
    cv::Mat packed = asMat(image).clone();
    DmtxSearch search;
    search.image = dmtxImageCreate(packed.data, packed.cols, packed.rows, DmtxPack8bppK);
    if (!search.image)
        return std::nullopt;
    dmtxImageSetProp(search.image, DmtxPropImageFlip, DmtxFlipNone);
    search.decode = dmtxDecodeCreate(search.image, 1);
    if (!search.decode)
        return std::nullopt;
    DmtxTime timeout = dmtxTimeAdd(dmtxTimeNow(), std::max(1, timeoutMs));
    DmtxRegion *region = dmtxRegionFindNext(search.decode, timeoutMs > 0 ? &timeout : nullptr);
    if (!region)
        return std::nullopt;
    // Fitted unit square: (0,0) is the finder's corner (bottom-left), (0,1) the top-left.
    const double unit[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    QuadF quad;
    for (int i = 0; i < 4; ++i) {
        DmtxVector2 p{unit[i][0], unit[i][1]};
        dmtxMatrix3VMultiplyBy(&p, region->fit2raw);
        // libdmtx works bottom-up on pixel centres; ours is top-down on pixel edges.
        quad[i] = cv::Point2d(p.X + 0.5, image.height - 0.5 - p.Y);
    }
    dmtxRegionDestroy(&region);
    return quad;
}

int quadOrientation(const ZXing::QuadrilateralI &q)
{
    const double x = (q[1].x + q[2].x) - (q[0].x + q[3].x);
    const double y = (q[1].y + q[2].y) - (q[0].y + q[3].y);
    if (x == 0 && y == 0)
        return 0;
    return static_cast<int>(std::lround(std::atan2(y, x) * 180.0 / CV_PI));
}

// Reads a sampled module matrix as a pure symbol: tells a clean symbol that 1.4 missed in the
// image from one that fails to decode.
ZXing::Result readSampled(const SymbolMatrix &matrix)
{
    constexpr int kScale = 4;
    constexpr int kQuiet = 2 * kScale;
    cv::Mat img(matrix.height * kScale + 2 * kQuiet, matrix.width * kScale + 2 * kQuiet, CV_8UC1,
                cv::Scalar(255));
    for (int y = 0; y < matrix.height; ++y)
        for (int x = 0; x < matrix.width; ++x)
            if (matrix.at(x, y) == 0)
                img(cv::Rect(kQuiet + x * kScale, kQuiet + y * kScale, kScale, kScale)) = 0;
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::DataMatrix);
    hints.setIsPure(true);
    hints.setBinarizer(ZXing::Binarizer::BoolCast);
    hints.setTryHarder(false);
    hints.setTryRotate(false);
    hints.setTryDownscale(false);
    return ZXing::ReadBarcode(ZXing::ImageView(img.data, img.cols, img.rows,
                                               ZXing::ImageFormat::Lum, static_cast<int>(img.step)),
                              hints);
}

// One level of the image pyramid: the pixels and how many full-image pixels one of them spans.
struct Layer
{
    cv::Mat pixels; // empty for the full image itself
    GreyView view;
    int scale = 1;
};

// The newer reader's pyramid at its defaults: the image, then box-averaged layers a factor
// smaller while the longer side is above the threshold. Large modules read at a smaller scale.
std::vector<Layer> imagePyramid(const GreyView &image, bool tryDownscale)
{
    std::vector<Layer> layers{{cv::Mat(), image, 1}};
    if (!tryDownscale)
        return layers;
    const ZXing::DecodeHints defaults;
    const int threshold = defaults.downscaleThreshold();
    const int factor = std::max(2, static_cast<int>(defaults.downscaleFactor()));
    for (;;) {
        const GreyView last = layers.back().view;
        if (std::max(last.width, last.height) <= threshold ||
            std::min(last.width, last.height) < factor)
            break;
        const int width = last.width / factor;
        const int height = last.height / factor;
        cv::Mat next;
        // Whole blocks only, so every layer pixel is the mean of factor x factor pixels.
        cv::resize(asMat(last)(cv::Rect(0, 0, width * factor, height * factor)), next,
                   cv::Size(width, height), 0, 0, cv::INTER_AREA);
        const int scale = layers.back().scale * factor;
        layers.push_back({next, asView(next), scale});
    }
    return layers;
}

class Collector
{
public:
    Collector(const GreyView &image, const ReaderOptions &options)
        : m_image(image), m_options(options), m_hints(options.toDecodeHints()),
          m_limit(std::max(1, options.maxNumberOfSymbols))
    {
        // The pyramid is read here, as the newer reader does; 1.4's own stops too early.
        m_hints.setTryDownscale(false);
    }

    bool full() const { return static_cast<int>(m_results.size()) >= m_limit; }

    // Reads one image (and its inverse when asked).
    void read(const GreyView &image, const Placement &placement)
    {
        readOne(image, placement, false);
        if (m_options.tryInvert && !full()) {
            cv::Mat inverted;
            cv::bitwise_not(asMat(image), inverted);
            readOne(asView(inverted), placement, true);
        }
    }

    // 1.4 drops DataMatrix symbols that fail to decode even with returnErrors: find the
    // symbol ourselves and report it with its sampled matrix and a checksum error.
    bool locate(const GreyView &image, const Placement &placement, int timeoutMs)
    {
        cv::Mat inverted;
        for (const bool invert : {false, true}) {
            if (full() || (invert && !m_options.tryInvert))
                return false;
            GreyView source = image;
            if (invert) {
                cv::bitwise_not(asMat(image), inverted);
                source = asView(inverted);
            }
            const std::optional<QuadF> found = locateQuad(source, timeoutMs);
            if (!found)
                continue;
            QuadF quad;
            for (int i = 0; i < 4; ++i)
                quad[i] = placement.toFull((*found)[i].x, (*found)[i].y);
            SymbolMatrix matrix = sampleMatrix(fullImage(invert), quad);
            if (matrix.empty())
                continue;
            const ZXing::Result pure = readSampled(matrix);
            Barcode b;
            b.found = true;
            if (pure.format() != ZXing::BarcodeFormat::None && !pure.error()) {
                b.text = pure.text();
                b.contentType = pure.contentType();
                b.symbologyIdentifier = pure.symbologyIdentifier();
            } else {
                if (!m_options.returnErrors)
                    continue;
                b.error = ZXing::Error(ZXing::Error::Checksum, "symbol located but not decoded");
            }
            b.symbol = std::move(matrix);
            b.position = rounded(quad);
            b.orientation = quadOrientation(b.position);
            add(std::move(b), placement.scale);
            return true;
        }
        return false;
    }

    // Whether a result settles the point (full-image pixels) for a read at this scale: a clean
    // one from any scale, one with an error only from this scale or a finer one.
    bool covers(int x, int y, int scale) const
    {
        return std::any_of(m_results.begin(), m_results.end(), [&](const Entry &e) {
            return (!e.barcode.error || e.scale <= scale) &&
                   containsPoint(e.barcode.position, x, y);
        });
    }

    std::vector<Barcode> take()
    {
        std::vector<Barcode> out;
        out.reserve(m_results.size());
        for (Entry &e : m_results)
            out.push_back(std::move(e.barcode));
        return out;
    }

private:
    struct Entry
    {
        Barcode barcode;
        int scale = 1;
    };

    // The full image, or its inverse for symbols read inverted: symbol matrices are sampled
    // there at full resolution whatever scale the symbol was found at.
    GreyView fullImage(bool inverted)
    {
        if (!inverted)
            return m_image;
        if (m_inverted.empty())
            cv::bitwise_not(asMat(m_image), m_inverted);
        return asView(m_inverted);
    }

    void readOne(const GreyView &image, const Placement &placement, bool inverted)
    {
        const ZXing::ImageView view(image.data, image.width, image.height, ZXing::ImageFormat::Lum,
                                    image.rowStride);
        for (const ZXing::Result &result : ZXing::ReadBarcodes(view, m_hints)) {
            if (full())
                return;
            if (result.format() == ZXing::BarcodeFormat::None)
                continue;
            Barcode b;
            b.found = true;
            b.text = result.text();
            b.contentType = result.contentType();
            b.error = result.error();
            b.symbologyIdentifier = result.symbologyIdentifier();
            b.orientation = result.orientation();
            b.isMirrored = result.isMirrored();
            b.position = placement.toFull(result.position());
            b.symbol = sampleMatrix(fullImage(inverted), toQuadF(b.position));
            add(std::move(b), placement.scale);
        }
    }

    void add(Barcode b, int scale)
    {
        const auto same = std::find_if(m_results.begin(), m_results.end(), [&b](const Entry &o) {
            return samePosition(o.barcode.position, b.position);
        });
        if (same == m_results.end())
            m_results.push_back({std::move(b), scale});
        else if (same->barcode.error && !b.error)
            *same = {std::move(b), scale}; // a clean read of a symbol seen only with an error
    }

    GreyView m_image;
    const ReaderOptions &m_options;
    ZXing::DecodeHints m_hints;
    int m_limit;
    cv::Mat m_inverted;
    std::vector<Entry> m_results;
};

// Wall-clock time for locating. A search that finds nothing takes all the time it is given, so
// in downscaled layers (searched first) each search gets a quarter of the budget and the
// full-size layer keeps at least half of it for small symbols.
class LocateBudget
{
public:
    explicit LocateBudget(int budgetMs) : m_budgetMs(budgetMs) {}

    int remaining(int scale) const
    {
        if (scale > 1)
            return std::min(m_budgetMs / 4, m_budgetMs - m_downscaledMs);
        return m_budgetMs - std::min(m_downscaledMs, m_budgetMs / 2) - m_fullSizeMs;
    }

    void spend(int scale, std::chrono::steady_clock::duration spent)
    {
        const int ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
        (scale > 1 ? m_downscaledMs : m_fullSizeMs) += ms;
    }

private:
    int m_budgetMs;
    int m_downscaledMs = 0;
    int m_fullSizeMs = 0;
};

// The part `area` of the image; what lies outside the image is filled with the mean grey of
// the inside part's outermost rows and columns, the level a quiet zone around the symbol has.
// (Repeating the edge pixels instead drags module edges at the border into streaks.)
cv::Mat cropWithQuietZone(const cv::Mat &grey, const cv::Rect &inside, const cv::Rect &area)
{
    const cv::Mat part = grey(inside);
    if (inside == area)
        return part;
    const double edge = (cv::sum(part.row(0))[0] + cv::sum(part.row(part.rows - 1))[0] +
                         cv::sum(part.col(0))[0] + cv::sum(part.col(part.cols - 1))[0]) /
                        (2.0 * (part.rows + part.cols));
    cv::Mat crop;
    cv::copyMakeBorder(part, crop, inside.y - area.y, area.br().y - inside.br().y,
                       inside.x - area.x, area.br().x - inside.br().x, cv::BORDER_CONSTANT,
                       cv::Scalar(edge));
    return crop;
}

// A faint crop with its grey levels spread over the whole range; empty for a crop that is not
// faint. 1.4's binarizer takes a block whose levels span less than 24 for blank, which wipes
// out soft, low-contrast modules.
cv::Mat stretchedFaint(const cv::Mat &crop)
{
    int histogram[256] = {};
    for (int y = 0; y < crop.rows; y += 2) {
        const std::uint8_t *row = crop.ptr<std::uint8_t>(y);
        for (int x = 0; x < crop.cols; x += 2)
            ++histogram[row[x]];
    }
    int total = 0;
    for (const int n : histogram)
        total += n;
    const auto level = [&](int permille) {
        int count = 0;
        for (int v = 0; v < 256; ++v)
            if ((count += histogram[v]) * 1000 >= total * permille)
                return v;
        return 255;
    };
    const int lo = level(10);
    const int hi = level(990);
    if (hi - lo >= kFaintRange || hi <= lo)
        return {};
    cv::Mat stretched;
    crop.convertTo(stretched, CV_8U, 255.0 / (hi - lo), -255.0 * lo / (hi - lo));
    return stretched;
}

// Whether the centre of c lies inside one of the first count candidates.
bool insideAny(const std::vector<Candidate> &candidates, size_t count, const Candidate &c)
{
    return std::any_of(candidates.begin(), candidates.begin() + static_cast<long>(count),
                       [&c](const Candidate &o) {
                           return std::abs(c.centerX - o.centerX) * 2 <= o.width &&
                                  std::abs(c.centerY - o.centerY) * 2 <= o.height;
                       });
}

} // namespace

std::optional<ZXing::QuadrilateralI> locateSymbol(const GreyView &image, int timeoutMs)
{
    const std::optional<QuadF> quad = locateQuad(image, timeoutMs);
    if (!quad)
        return std::nullopt;
    return rounded(*quad);
}

ZXing::DecodeHints ReaderOptions::toDecodeHints() const
{
    ZXing::DecodeHints hints;
    hints.setFormats(dataMatrixOnly ? ZXing::BarcodeFormat::DataMatrix : ZXing::BarcodeFormats{});
    hints.setTryHarder(tryHarder);
    hints.setTryRotate(tryRotate);
    hints.setTryDownscale(tryDownscale);
    hints.setIsPure(isPure);
    hints.setReturnErrors(returnErrors);
    hints.setMaxNumberOfSymbols(static_cast<uint8_t>(std::clamp(maxNumberOfSymbols, 1, 255)));
    switch (binarizer) {
    case Binarizer::LocalAverage:
        hints.setBinarizer(ZXing::Binarizer::LocalAverage);
        break;
    case Binarizer::GlobalHistogram:
        hints.setBinarizer(ZXing::Binarizer::GlobalHistogram);
        break;
    case Binarizer::FixedThreshold:
        hints.setBinarizer(ZXing::Binarizer::FixedThreshold);
        break;
    case Binarizer::BoolCast:
        hints.setBinarizer(ZXing::Binarizer::BoolCast);
        break;
    }
    return hints;
}

SymbolMatrix sampleSymbolMatrix(const GreyView &image, const ZXing::QuadrilateralI &position)
{
    return sampleMatrix(image, toQuadF(position));
}

std::vector<Candidate> symbolCandidates(const GreyView &image, int maxCount)
{
    if (image.data == nullptr || image.width < 16 || image.height < 16 || maxCount < 1)
        return {};
    const cv::Mat grey = asMat(image);
    const int factor =
        std::max(1, static_cast<int>(std::ceil(std::max(image.width, image.height) / 640.0)));
    cv::Mat small;
    if (factor > 1)
        cv::resize(grey, small,
                   cv::Size(std::max(1, image.width / factor), std::max(1, image.height / factor)),
                   0, 0, cv::INTER_AREA);
    else
        small = grey;

    // Module edges make dense local contrast; close it into blobs and keep symbol-like ones.
    cv::Mat gradient, mask;
    cv::morphologyEx(small, gradient, cv::MORPH_GRADIENT,
                     cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
    const double otsu = cv::threshold(gradient, mask, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    if (otsu < 20)
        cv::threshold(gradient, mask, 20, 255, cv::THRESH_BINARY);
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, {7, 7}));
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));

    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    const int maxSide = static_cast<int>(0.9 * std::min(small.cols, small.rows));
    std::vector<std::pair<int, Candidate>> scored;
    for (int i = 1; i < count; ++i) {
        const int w = stats.at<int>(i, cv::CC_STAT_WIDTH);
        const int h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        const int shortSide = std::min(w, h);
        const int longSide = std::max(w, h);
        if (shortSide < 6 || longSide > maxSide || longSide > 5 * shortSide ||
            area * 10 < w * h * 3)
            continue;
        Candidate c;
        c.centerX = (stats.at<int>(i, cv::CC_STAT_LEFT) * 2 + w) * factor / 2;
        c.centerY = (stats.at<int>(i, cv::CC_STAT_TOP) * 2 + h) * factor / 2;
        c.width = w * factor;
        c.height = h * factor;
        scored.emplace_back(area, c);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<Candidate> out;
    for (size_t i = 0; i < scored.size() && static_cast<int>(i) < maxCount; ++i)
        out.push_back(scored[i].second);
    return out;
}

std::vector<Barcode> readBarcodes(const GreyView &image, const ReaderOptions &options)
{
    if (image.data == nullptr || image.width < 1 || image.height < 1)
        return {};
    GreyView view = image;
    if (view.rowStride <= 0)
        view.rowStride = view.width;

    Collector collector(view, options);
    if (options.isPure) {
        collector.read(view, {});
        return collector.take();
    }
    // Every layer whole first, largest first: the newer reader's order of results.
    const std::vector<Layer> layers = imagePyramid(view, options.tryDownscale);
    for (const Layer &layer : layers)
        if (!collector.full())
            collector.read(layer.view, {0, 0, layer.scale});

    // 1.4 only looks along the middle row: read crops centred on likely symbols as well,
    // smallest layer first, so a large symbol read there spares the costly full-size crops.
    LocateBudget locateBudget(options.locateBudgetMs);
    // Crops are read at their layer's resolution: bound their pixels, all layers together, to
    // keep the frame time bounded.
    qint64 cropPixels = 0;
    // A small image (a tight crop around one symbol) still gets room for the quiet zone its
    // candidates need.
    const qint64 cropBudget = std::max(qint64(view.width) * view.height * 3 / 4, kMinCropBudget);
    // Candidates in full-image pixels that a coarser layer did not settle: a large symbol is
    // one blob there but falls apart into modules in the finer layers.
    std::vector<Candidate> carried;
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
        const GreyView &image = layer->view;
        const int scale = layer->scale;
        const cv::Mat grey = asMat(image);
        std::vector<Candidate> candidates;
        for (const Candidate &c : carried)
            candidates.push_back(
                {c.centerX / scale, c.centerY / scale, c.width / scale, c.height / scale});
        const size_t carriedCount = candidates.size();
        for (const Candidate &c : symbolCandidates(image, kMaxCandidates))
            candidates.push_back(c);
        int located = 0;
        for (size_t i = 0; i < candidates.size(); ++i) {
            const Candidate &c = candidates[i];
            if (collector.full())
                break;
            const int fullX = c.centerX * scale;
            const int fullY = c.centerY * scale;
            if (collector.covers(fullX, fullY, scale) ||
                (i >= carriedCount && insideAny(candidates, carriedCount, c)))
                continue;
            // Crop centred on the candidate so the middle row crosses it; beyond the image
            // border it is a flat quiet zone. 1.4 misses a symbol that fills more than about a
            // third of the image it reads: a small candidate (as a symbol of small modules is)
            // gets a crop four times its size. Larger ones are mostly texture, or symbols that
            // coarser layers read; they keep a narrower margin to save time.
            const int side = std::max(c.width, c.height);
            const int margin = side <= kWideMarginSide ? side * 3 / 2 + 24 : side * 3 / 5 + 24;
            const int width = c.width + 2 * margin;
            const int height = c.height + 2 * margin;
            const int left = c.centerX - width / 2;
            const int top = c.centerY - height / 2;
            const cv::Rect inside =
                cv::Rect(left, top, width, height) & cv::Rect(0, 0, image.width, image.height);
            if (inside.empty() || cropPixels + qint64(width) * height > cropBudget)
                continue;
            cropPixels += qint64(width) * height;
            const cv::Mat crop =
                cropWithQuietZone(grey, inside, cv::Rect(left, top, width, height));
            const Placement placement{left, top, scale};
            collector.read(asView(crop), placement);
            if (!collector.covers(fullX, fullY, scale) && !collector.full() &&
                cropPixels + qint64(width) * height <= cropBudget) {
                const cv::Mat stretched = stretchedFaint(crop);
                if (!stretched.empty()) {
                    cropPixels += qint64(width) * height;
                    collector.read(asView(stretched), placement);
                }
            }
            if (collector.covers(fullX, fullY, scale) || located >= kMaxLocatedCandidates ||
                (scale > 1 && std::min(c.width, c.height) < kMinLocateSide))
                continue;
            const bool unlimited = options.locateBudgetMs <= 0;
            const int remaining = unlimited ? 0 : locateBudget.remaining(scale);
            if (!unlimited && remaining <= 0)
                continue;
            ++located;
            const auto started = std::chrono::steady_clock::now();
            // libdmtx's search time grows with the area: it gets the candidate with a
            // narrower margin.
            const int locateMargin = side * 3 / 5 + 24;
            const cv::Rect near =
                cv::Rect(margin - locateMargin, margin - locateMargin, c.width + 2 * locateMargin,
                         c.height + 2 * locateMargin) &
                cv::Rect(0, 0, crop.cols, crop.rows);
            const cv::Mat nearCrop = crop(near);
            collector.locate(asView(nearCrop), {left + near.x, top + near.y, scale}, remaining);
            locateBudget.spend(scale, std::chrono::steady_clock::now() - started);
        }
        carried.clear();
        for (size_t i = carriedCount; i < candidates.size(); ++i) {
            const Candidate &c = candidates[i];
            if (!collector.covers(c.centerX * scale, c.centerY * scale, scale))
                carried.push_back(
                    {c.centerX * scale, c.centerY * scale, c.width * scale, c.height * scale});
        }
    }
    return collector.take();
}

Barcode readBarcode(const GreyView &image, const ReaderOptions &options)
{
    ReaderOptions single = options;
    single.maxNumberOfSymbols = 1;
    std::vector<Barcode> all = readBarcodes(image, single);
    return all.empty() ? Barcode{} : std::move(all.front());
}

} // namespace zxcompat
