// A fitted read reports the correction that the grid it reports needs, whichever of its
// samplings found the text: under heavy blur the blur-aware sampling decodes where the plain
// one needs far more correction, and the plain one is what the read hands on.

#include "vision/TemplateFitGrid.h"

#include "decoder/CorrectionMargin.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

const QString kUin = QStringLiteral("4752731387422290");

} // namespace

TEST(FittedReadCorrection, ReportedCorrectionIsMeasuredOnTheReportedGrid)
{
    struct Case
    {
        int rows;
        float side;   // pixels
        double sigma; // of the blur, pixels
    };
    for (const Case c : {Case{14, 84, 3.0}, Case{14, 84, 3.5}, Case{16, 70, 2.5}, Case{16, 84, 2.5},
                         Case{16, 84, 3.0}, Case{16, 100, 3.5}}) {
        SCOPED_TRACE(testing::Message()
                     << c.rows << "x" << c.rows << " side " << c.side << " blur " << c.sigma);
        const testsym::Placement p = testsym::rotatedRect({240, 180}, c.side, c.side, 7);
        cv::Mat image = testsym::render(uinscene::encodeCells(kUin, c.rows, c.rows), p, {480, 360},
                                        180, 60, 0.9f);
        cv::GaussianBlur(image, image, {}, c.sigma);
        testsym::addNoise(image, 3.0, 5);
        const FittedGridRead read = readFittedGrid(image, p.quad.data());
        ASSERT_TRUE(read.decode.ok);
        ASSERT_EQ(read.decode.text, kUin);
        const std::optional<CorrectionUse> measured = measureCorrection(read.sampled, kUin);
        ASSERT_TRUE(measured.has_value());
        EXPECT_EQ(correctionOf(read.decode), measured);
        EXPECT_EQ(withinCorrectionMargin(read.decode), withinCorrectionMargin(*measured));
    }
}
