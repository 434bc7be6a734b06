// Microscope scenes the decoder must read on the whole frame: a laser-marked symbol inside the
// bright eyepiece field with its dark surround, wherever in the field it lies.

#include "decoder/BarcodeDecoder.h"
#include "decoder/EyepieceField.h"

#include "DecoderTestKit.h"
#include "common/UinSymbol.h"

#include <QPolygonF>
#include <QSignalSpy>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace testkit;

namespace {

const QString Uin = QStringLiteral("5903177204816625");

struct Scene
{
    QImage frame;
    QPolygonF corners; // the symbol's outer corners
};

// A 1920x1080 frame: dark surround, a vignetted bright disc (centre 960,540, radius 430) and a
// laser mark: modules filled by raster lines, rounded by the beam, slightly soft, with sensor
// noise. The symbol's centre sits `offset` px from the disc centre.
Scene eyepieceScene(const ModuleGrid &grid, cv::Point2d offset, double modulePx, double turnDeg)
{
    const cv::Size size(1920, 1080);
    const cv::Point2d centre(960, 540);
    const double radius = 430;
    cv::Mat image(size, CV_32F);
    for (int y = 0; y < size.height; ++y) {
        float *row = image.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            const double r = std::hypot(x - centre.x, y - centre.y);
            // The rim is a linear ramp 6 px wide: full light at r = 427, half at 430, none from
            // 433 on.
            const double inside = std::clamp((radius - r) / 6.0 + 0.5, 0.0, 1.0);
            const double lit = 205.0 * (1.0 - 0.25 * (r / radius) * (r / radius));
            row[x] = float(inside * lit + (1.0 - inside) * 8.0);
        }
    }
    const cv::Point2d at = centre + offset;
    const double a = turnDeg * CV_PI / 180.0;
    // Takes module coordinates (s along the columns, t along the rows) to frame pixels: centre on
    // the grid, scale, turn, move to `at`. The raster loop below applies the inverse, so the
    // corners describe the drawn symbol only while both formulas match.
    const auto toFrame = [&](double s, double t) {
        const double u = (s - grid.cols / 2.0) * modulePx, v = (t - grid.rows / 2.0) * modulePx;
        return cv::Point2d(at.x + u * std::cos(a) - v * std::sin(a),
                           at.y + u * std::sin(a) + v * std::cos(a));
    };
    Scene scene;
    for (const auto &[s, t] :
         {std::pair{0, 0}, {grid.cols, 0}, {grid.cols, grid.rows}, {0, grid.rows}}) {
        const cv::Point2d p = toFrame(s, t);
        scene.corners << QPointF(p.x, p.y);
    }
    // Twenty modules each way hold a 14x14 symbol at any angle, as its half diagonal is about 9.9
    // modules. Intersecting with the frame keeps the pixel access inside the image.
    const cv::Rect box = cv::Rect(cv::Point(int(at.x - modulePx * 20), int(at.y - modulePx * 20)),
                                  cv::Size(int(modulePx * 40), int(modulePx * 40))) &
                         cv::Rect(cv::Point(), size);
    for (int y = box.y; y < box.br().y; ++y) {
        float *row = image.ptr<float>(y);
        for (int x = box.x; x < box.br().x; ++x) {
            const double dx = x - at.x, dy = y - at.y;
            const double s = (dx * std::cos(a) + dy * std::sin(a)) / modulePx + grid.cols / 2.0;
            const double t = (-dx * std::sin(a) + dy * std::cos(a)) / modulePx + grid.rows / 2.0;
            // A plain cast would turn s = -0.5 into column 0 and draw a strip outside the symbol;
            // floor gives -1, which is skipped.
            const int c = int(std::floor(s)), r = int(std::floor(t));
            if (c < 0 || r < 0 || c >= grid.cols || r >= grid.rows || !grid.at(r, c))
                continue;
            // Rounded module corners and raster lines of the beam.
            const double du = std::abs(s - c - 0.5), dv = std::abs(t - r - 0.5);
            // Rounds the corners with a radius of 0.2 module: at du = dv = 0.5 the distance is
            // about 0.28, so the pixel stays unmarked.
            if (std::hypot(std::max(du - 0.3, 0.0), std::max(dv - 0.3, 0.0)) > 0.2)
                continue;
            // One raster period is 0.3 module along s + t. The factor swings between 0.38 and
            // 0.56, and multiplying by it keeps the vignette visible within the mark.
            const double hatch = 0.5 + 0.5 * std::cos(2.0 * CV_PI * (s + t) / 0.3);
            row[x] *= float(0.38 + 0.18 * hatch);
        }
    }
    // The blur comes before the noise, which would otherwise be smoothed along with the mark.
    cv::GaussianBlur(image, image, cv::Size(0, 0), 0.8);
    cv::Mat noise(size, CV_32F);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 3.0);
    image += noise;
    cv::Mat bytes;
    // convertTo saturates, so noise that takes the dark surround below 0 ends at 0 and does not
    // wrap round to bright.
    image.convertTo(bytes, CV_8U);
    // `grey` only borrows the memory of `bytes`; the conversion to RGB32 makes the copy that
    // outlives this function.
    QImage grey(bytes.data, bytes.cols, bytes.rows, int(bytes.step), QImage::Format_Grayscale8);
    scene.frame = grey.convertToFormat(QImage::Format_RGB32);
    return scene;
}

} // namespace

TEST(MicroscopeScene, EyepieceRegionHoldsSymbolsOutToTheRimOfTheField)
{
    const ModuleGrid grid = encodeSymbol(Uin, 14, 14);
    ASSERT_FALSE(grid.isEmpty());
    struct Case
    {
        const char *name;
        cv::Point2d offset;
    };
    // 14x14 modules of 9 px turned by 20 degrees reach about 115 px from their centre.
    const Case cases[] = {
        {"middle of the field", {0, 0}},
        {"towards the lower right rim", {210, 210}},
        {"towards the left rim", {-300, 0}},
        {"below the middle, near the rim", {0, 300}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Scene scene = eyepieceScene(grid, c.offset, 9.0, 20.0);
        const auto roi = eyepieceRoi(scene.frame);
        ASSERT_TRUE(roi.has_value());
        for (const QPointF &corner : scene.corners)
            EXPECT_TRUE(QRectF(*roi).contains(corner)) << corner.x() << "," << corner.y();
    }
}

TEST(MicroscopeScene, LaserMarkNearTheRimOfABrightFieldIsReadOnTheWholeFrame)
{
    const ModuleGrid grid = encodeSymbol(Uin, 14, 14);
    ASSERT_FALSE(grid.isEmpty());
    const Scene scene = eyepieceScene(grid, {210, 210}, 9.0, 20.0);
    BarcodeDecoder decoder(2);
    FrameClock clock(decoder);
    QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
    decoder.start();
    // Offers the same still frame up to six times and stops at the first report. Each round waits
    // for the decoder and delivers its reports before the loop condition looks at the spy again.
    for (int k = 0; k < 6 && found.isEmpty(); ++k) {
        decoder.processFrame(scene.frame);
        decoder.waitForIdle();
        deliverReports(decoder);
        clock.nextFrame();
    }
    // Must be an ASSERT: first() below needs a non-empty list.
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().at(0).toString(), Uin);
}
