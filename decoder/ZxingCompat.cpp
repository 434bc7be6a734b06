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
constexpr int kLocateBudgetMs = 20;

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

Barcode toBarcode(const ZXing::Result &result, const GreyView &source, int offsetX, int offsetY)
{
    Barcode b;
    b.found = result.format() != ZXing::BarcodeFormat::None;
    b.text = result.text();
    b.contentType = result.contentType();
    b.error = result.error();
    b.symbologyIdentifier = result.symbologyIdentifier();
    b.orientation = result.orientation();
    b.isMirrored = result.isMirrored();
    if (b.found)
        b.symbol = sampleSymbolMatrix(source, result.position());
    b.position = result.position();
    for (auto &p : b.position) {
        p.x += offsetX;
        p.y += offsetY;
    }
    return b;
}

} // namespace

std::optional<ZXing::QuadrilateralI> locateSymbol(const GreyView &image, int timeoutMs);

namespace {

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

class Collector
{
public:
    Collector(const ReaderOptions &options)
        : m_options(options), m_hints(options.toDecodeHints()),
          m_limit(std::max(1, options.maxNumberOfSymbols))
    {}

    bool full() const { return static_cast<int>(m_results.size()) >= m_limit; }

    // Reads one image (and its inverse when asked); positions are shifted by the offset.
    void read(const GreyView &image, int offsetX, int offsetY)
    {
        readOne(image, offsetX, offsetY);
        if (m_options.tryInvert && !full()) {
            cv::Mat inverted;
            cv::bitwise_not(asMat(image), inverted);
            readOne(asView(inverted), offsetX, offsetY);
        }
    }

    // 1.4 drops DataMatrix symbols that fail to decode even with returnErrors: find the
    // symbol ourselves and report it with its sampled matrix and a checksum error.
    bool locate(const GreyView &image, int offsetX, int offsetY, int timeoutMs)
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
            const std::optional<ZXing::QuadrilateralI> quad = locateSymbol(source, timeoutMs);
            if (!quad)
                continue;
            SymbolMatrix matrix = sampleSymbolMatrix(source, *quad);
            if (matrix.empty())
                continue;
            ZXing::Result pure = readSampled(matrix);
            Barcode b;
            if (pure.format() != ZXing::BarcodeFormat::None && !pure.error()) {
                b = toBarcode(pure, source, 0, 0);
            } else {
                if (!m_options.returnErrors)
                    continue;
                b.found = true;
                b.error = ZXing::Error(ZXing::Error::Checksum, "symbol located but not decoded");
            }
            b.symbol = std::move(matrix);
            b.position = *quad;
            b.orientation = quadOrientation(*quad);
            b.isMirrored = false;
            for (auto &p : b.position) {
                p.x += offsetX;
                p.y += offsetY;
            }
            add(std::move(b));
            return true;
        }
        return false;
    }

    bool covers(int x, int y) const
    {
        return std::any_of(m_results.begin(), m_results.end(),
                           [x, y](const Barcode &b) { return containsPoint(b.position, x, y); });
    }

    std::vector<Barcode> take() { return std::move(m_results); }

private:
    void readOne(const GreyView &image, int offsetX, int offsetY)
    {
        const ZXing::ImageView view(image.data, image.width, image.height, ZXing::ImageFormat::Lum,
                                    image.rowStride);
        for (const ZXing::Result &result : ZXing::ReadBarcodes(view, m_hints)) {
            if (full())
                return;
            if (result.format() == ZXing::BarcodeFormat::None)
                continue;
            add(toBarcode(result, image, offsetX, offsetY));
        }
    }

    void add(Barcode b)
    {
        const auto same = std::find_if(m_results.begin(), m_results.end(), [&b](const auto &o) {
            return samePosition(o.position, b.position);
        });
        if (same == m_results.end())
            m_results.push_back(std::move(b));
        else if (same->error && !b.error)
            *same = std::move(b); // a clean read of a symbol seen only with an error
    }

    const ReaderOptions &m_options;
    ZXing::DecodeHints m_hints;
    int m_limit;
    std::vector<Barcode> m_results;
};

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

} // namespace

std::optional<ZXing::QuadrilateralI> locateSymbol(const GreyView &image, int timeoutMs)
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
    DmtxRegion *region = dmtxRegionFindNext(search.decode, &timeout);
    if (!region)
        return std::nullopt;
    // Fitted unit square: (0,0) is the finder's corner (bottom-left), (0,1) the top-left.
    const double unit[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    ZXing::QuadrilateralI quad;
    for (int i = 0; i < 4; ++i) {
        DmtxVector2 p{unit[i][0], unit[i][1]};
        dmtxMatrix3VMultiplyBy(&p, region->fit2raw);
        // libdmtx works bottom-up on pixel centres; ours is top-down on pixel edges.
        quad[i] = ZXing::PointI(static_cast<int>(std::lround(p.X + 0.5)),
                                static_cast<int>(std::lround(image.height - 0.5 - p.Y)));
    }
    dmtxRegionDestroy(&region);
    return quad;
}

namespace {} // namespace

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
    if (image.data == nullptr || image.width < 2 || image.height < 2)
        return {};
    const std::array<cv::Point2f, 4> quad{
        cv::Point2f(position[0].x, position[0].y), cv::Point2f(position[1].x, position[1].y),
        cv::Point2f(position[2].x, position[2].y), cv::Point2f(position[3].x, position[3].y)};
    std::vector<cv::Point> contour(quad.begin(), quad.end());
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

std::vector<Candidate> symbolCandidates(const GreyView &image, int maxCount)
{
    if (image.data == nullptr || image.width < 16 || image.height < 16 || maxCount < 1)
        return {};
    const cv::Mat grey = asMat(image);
    const int factor =
        std::max(1, static_cast<int>(std::ceil(std::max(image.width, image.height) / 640.0)));
    cv::Mat small;
    if (factor > 1)
        cv::resize(grey, small, cv::Size(image.width / factor, image.height / factor), 0, 0,
                   cv::INTER_AREA);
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

    Collector collector(options);
    collector.read(view, 0, 0);
    if (options.isPure)
        return collector.take();

    // 1.4 only looks along the middle row: read crops centred on likely symbols as well.
    const cv::Mat grey = asMat(view);
    int located = 0;
    std::chrono::steady_clock::duration locating{};
    // Crops are read at full resolution: bound their pixels to keep the frame time bounded.
    qint64 cropPixels = 0;
    const qint64 cropBudget = qint64(view.width) * view.height * 3 / 4;
    for (const Candidate &c : symbolCandidates(view, kMaxCandidates)) {
        if (collector.full())
            break;
        if (collector.covers(c.centerX, c.centerY))
            continue;
        // Crop centred on the candidate so the middle row crosses it; pad at image borders.
        const int margin = std::max(c.width, c.height) * 3 / 5 + 24;
        const int width = c.width + 2 * margin;
        const int height = c.height + 2 * margin;
        const int left = c.centerX - width / 2;
        const int top = c.centerY - height / 2;
        const cv::Rect inside =
            cv::Rect(left, top, width, height) & cv::Rect(0, 0, view.width, view.height);
        if (inside.empty() || cropPixels + qint64(width) * height > cropBudget)
            continue;
        cropPixels += qint64(width) * height;
        cv::Mat crop;
        cv::copyMakeBorder(grey(inside), crop, inside.y - top, top + height - inside.br().y,
                           inside.x - left, left + width - inside.br().x, cv::BORDER_REPLICATE);
        collector.read(asView(crop), left, top);
        if (collector.covers(c.centerX, c.centerY) || located >= kMaxLocatedCandidates)
            continue;
        const int remaining =
            kLocateBudgetMs -
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(locating).count());
        if (remaining <= 0)
            continue;
        ++located;
        const auto started = std::chrono::steady_clock::now();
        collector.locate(asView(crop), left, top, remaining);
        locating += std::chrono::steady_clock::now() - started;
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
