// The DotPeen strategy inside the whole decoder: a dot-peened frame is confirmed by the dot-peen
// reader through the rescue stage.

#include "decoder/BarcodeDecoder.h"
#include "decoder/DotPeenStrategy.h"
#include "vision/NeuralDataMatrixDetector.h"

#include "DecoderTestKit.h"
#include "common/DotPeenRenderer.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

const QString kUin = QStringLiteral("4607012345678904");

QImage dotPeenFrame()
{
    dotpeen_test::Style style;
    style.noise = 1.0;
    style.texture = 2.0;
    style.angleDeg = 17.0;
    const dotpeen_test::Rendered r =
        dotpeen_test::renderSymbol(dotpeen_test::encodeModules(kUin.toStdString(), DmtxSymbol14x14),
                                   {640, 480}, {300, 260}, style);
    QImage image(r.image.cols, r.image.rows, QImage::Format_Grayscale8);
    for (int y = 0; y < r.image.rows; ++y)
        std::memcpy(image.scanLine(y), r.image.ptr(y), size_t(r.image.cols));
    return image.convertToFormat(QImage::Format_RGB32); // as the camera delivers frames
}

} // namespace

TEST(DotPeenDecoder, WholeDecoderConfirmsADotPeenedUin)
{
    // Only the dot-peen reader reads anything, without a time limit so the test is
    // deterministic on a loaded machine.
    BarcodeDecoder decoder(2, nullptr, [](const QImage &image, dmx::PreprocessStrategy strategy) {
        if (strategy == dmx::PreprocessStrategy::DotPeen)
            return decodeDotPeen(image, 0);
        return dmx::DecodeOutcome{};
    });
    // The built-in neural detector reads this clean frame too, and may be first.
    decoder.setNeuralDetectorFactory([] { return nullptr; });
    QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
    decoder.start();
    decoder.processFrame(dotPeenFrame());
    decoder.waitForIdle();
    testkit::deliverReports(decoder);
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().at(0).toString(), kUin);
    EXPECT_EQ(decoder.lastDecodeInfo().strategy,
              QString(dmx::strategyName(dmx::PreprocessStrategy::DotPeen)));
    decoder.stop();
}
