/*
 * Turns camera frames into the 8-bit grey images that the decoding strategies read. preprocess()
 * picks a recipe per strategy, and the two threshold presets share flattenClaheThreshold() with
 * different constants. Pixels go from QImage to cv::Mat through toGray8Mat(), which shares memory,
 * and come back either through GreyTarget, whose QImage OpenCV fills directly, or through the
 * copying toGray8Image(). In the two CLAHE pipelines an OpenCV exception becomes a null QImage, so
 * callers test for null instead of catching.
 */
#include "decoder/Preprocess.h"

#include "decoder/BrightRoi.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>

namespace {

// A null or already grey frame comes back as a shallow QImage that shares the caller's pixels;
// other formats are converted into a new buffer. Writing through a raw pointer into the result
// could therefore change the caller's frame.
QImage greyCopy(const QImage &frame)
{
    if (frame.isNull() || frame.format() == QImage::Format_Grayscale8)
        return frame;
    return frame.convertToFormat(QImage::Format_Grayscale8);
}

// A new grey image with a Mat over its pixels, so OpenCV writes the result straight into it.
class GreyTarget
{
public:
    explicit GreyTarget(cv::Size size) : image(size.width, size.height, QImage::Format_Grayscale8)
    {
        // The image's own line length is passed as the step because QImage pads lines to four
        // bytes. If the allocation failed, mat stays empty and OpenCV allocates a buffer of its
        // own.
        if (!image.isNull())
            mat = cv::Mat(size.height, size.width, CV_8UC1, image.bits(),
                          size_t(image.bytesPerLine()));
    }

    // The returned QImage shares its pixels with mat, so mat must not be written to after this
    // call.
    QImage result() const
    {
        // OpenCV reallocates only when the target did not fit (or could not be allocated).
        if (!image.isNull() && mat.data == image.constBits())
            return image;
        return toGray8Image(mat);
    }

    cv::Mat mat;

private:
    QImage image;
};

} // namespace

QImage preprocess(const QImage &frame, dmx::PreprocessStrategy strategy)
{
    switch (strategy) {
    case dmx::PreprocessStrategy::Raw:
        return greyCopy(frame);
    case dmx::PreprocessStrategy::Elongated:
        return elongatedPreset(frame);
    case dmx::PreprocessStrategy::BrightROI:
        return claheSharpen(brightRoiCrop(frame, 600));
    case dmx::PreprocessStrategy::DeGlare:
        return deGlarePreset(frame);
    case dmx::PreprocessStrategy::LibDmtx:
        // libdmtx reads the frame as it is: a centre crop loses symbols near the edge of the
        // view or of an eyepiece disc, and local contrast sharpening costs it more reads than
        // it brings.
        break;
    case dmx::PreprocessStrategy::DotPeen:
        break;
    }
    // Reached by the strategies that break out of the switch: they get the same unprocessed grey
    // frame as Raw.
    return greyCopy(frame);
}

GrayImageMat toGray8Mat(const QImage &image)
{
    GrayImageMat result;
    result.image = greyCopy(image);
    if (result.image.isNull())
        return result;
    // constBits() is used because bits() would detach a shared image and copy all its pixels. The
    // Mat points into the buffer held by result.image, and that buffer stays put when the record
    // is returned.
    result.mat =
        cv::Mat(result.image.height(), result.image.width(), CV_8UC1,
                const_cast<uchar *>(result.image.constBits()), size_t(result.image.bytesPerLine()));
    return result;
}

QImage toGray8Image(const cv::Mat &mat)
{
    if (mat.empty() || mat.cols <= 0 || mat.rows <= 0)
        return {};
    QImage::Format format = QImage::Format_Invalid;
    if (mat.type() == CV_8UC1)
        format = QImage::Format_Grayscale8;
    else if (mat.type() == CV_8UC3)
        format = QImage::Format_RGB888;
    else
        return {};

    QImage image(mat.cols, mat.rows, format);
    if (image.isNull())
        return {};
    // Copied line by line because the two strides can differ: a grey Mat 5 pixels wide may have
    // 5-byte rows, while QImage uses 8 bytes per line.
    const size_t rowBytes = size_t(mat.cols) * mat.elemSize();
    for (int y = 0; y < mat.rows; ++y)
        std::memcpy(image.scanLine(y), mat.ptr(y), rowBytes);
    return image;
}

QImage centerCrop(const QImage &image, double fraction)
{
    const QImage grey = greyCopy(image);
    if (grey.isNull() || fraction <= 0.0 || fraction >= 1.0)
        return grey;
    // Sizes are truncated, so an odd remainder goes to the right and bottom: width 101 at fraction
    // 0.5 keeps 50 pixels starting at x = 25 and leaves 26 after them.
    const int w = int(grey.width() * fraction);
    const int h = int(grey.height() * fraction);
    return grey.copy((grey.width() - w) / 2, (grey.height() - h) / 2, w, h);
}

QImage flattenClaheThreshold(const QImage &image, double clipLimit, cv::Size tileGrid,
                             int blockSize, double C, int closeKernel)
{
    const GrayImageMat grey = toGray8Mat(image);
    if (grey.mat.empty())
        return {};
    // OpenCV throws on parameters it rejects, such as an even blockSize; the handler turns that
    // into a null image.
    try {
        const cv::Mat &g = grey.mat;
        // The blur kernel must be odd, hence the | 1. A short side of 1080 gives 135, then 16,
        // then 17; small images end at the minimum of 3.
        const int k = std::max(3, (std::max(15, std::min(g.rows, g.cols) / 8) / 8) | 1);

        // Illumination estimated on an eighth-size image and scaled back.
        cv::Mat small;
        cv::resize(g, small, cv::Size(std::max(1, g.cols / 8), std::max(1, g.rows / 8)), 0, 0,
                   cv::INTER_AREA);
        cv::Mat blurred;
        cv::GaussianBlur(small, blurred, cv::Size(k, k), 0, 0, cv::BORDER_DEFAULT);
        cv::Mat background;
        cv::resize(blurred, background, g.size(), 0, 0, cv::INTER_LINEAR);
        // Keeps the divisor at 1 or more, so black regions cause no division by zero.
        cv::max(background, 1.0, background);

        // Full-size buffers are reused once their content is spent: fresh large allocations
        // cost more than the arithmetic on them.
        cv::Mat &flat = background;
        // A pixel equal to its background becomes 128, and one of 60 on a background of 120
        // becomes 64. Values from twice the background upwards saturate at 255. Dividing in place
        // works because each output pixel depends on just the two inputs at its position.
        cv::divide(g, background, flat, 128, -1);

        cv::Mat equalised;
        cv::createCLAHE(clipLimit, tileGrid)->apply(flat, equalised);

        // flat has been consumed by CLAHE, so its buffer can take the mask; equalised must stay a
        // separate Mat because it is the source here.
        cv::Mat &mask = flat;
        // The inverted threshold sets a pixel to 255 when it is at least C below its weighted
        // local mean: with mean 130 and C = 10, 120 becomes 255 and 121 becomes 0.
        cv::adaptiveThreshold(equalised, mask, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C,
                              cv::THRESH_BINARY_INV, blockSize, C);

        GreyTarget closed(g.size());
        // Closing works on the 255 areas, so it bridges thin gaps between neighbouring dark
        // modules; a larger kernel bridges wider ones.
        cv::morphologyEx(
            mask, closed.mat, cv::MORPH_CLOSE,
            cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(closeKernel, closeKernel)),
            cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
        return closed.result();
    } catch (const cv::Exception &) {
        return {};
    }
}

QImage deGlarePreset(const QImage &image)
{
    return flattenClaheThreshold(image, 3.0, cv::Size(8, 8), 25, 10.0, 5);
}

QImage elongatedPreset(const QImage &image)
{
    // cv::Size is width by height: 6 tiles across and 12 down, so on a square image each tile is
    // twice as wide as it is high.
    return flattenClaheThreshold(image, 3.5, cv::Size(6, 12), 37, 8.0, 3);
}

QImage claheSharpen(const QImage &image)
{
    const GrayImageMat grey = toGray8Mat(image);
    if (grey.mat.empty())
        return {};
    try {
        cv::Mat equalised;
        cv::createCLAHE(3.0, cv::Size(8, 8))->apply(grey.mat, equalised);
        cv::Mat blurred;
        cv::GaussianBlur(equalised, blurred, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
        GreyTarget sharp(equalised.size());
        // Equals the pixel plus half its difference from the blur: 100 over a blurred 80 becomes
        // 110. Results saturate to 0..255.
        cv::addWeighted(equalised, 1.5, blurred, -0.5, 0.0, sharp.mat, -1);
        return sharp.result();
    } catch (const cv::Exception &) {
        return {};
    }
}

QImage upscaleToShortSide(int targetShortSide, const cv::Mat &gray)
{
    const int shortSide = std::min(gray.rows, gray.cols);
    const int longSide = std::max(gray.rows, gray.cols);
    if (shortSide < targetShortSide && shortSide > 0 && longSide > 0) {
        // The smallest limit wins. For a target of 800, a 400 x 3000 image is held to about 1.37
        // by the length limit, and a 50 x 100 image to 8 instead of 16. With a long side of 4096
        // or more the scale is at most 1 and the image is copied unscaled.
        const double scale =
            std::min({double(targetShortSide) / shortSide, 8.0, 4096.0 / longSide});
        if (scale > 1.0) {
            cv::Mat enlarged;
            cv::resize(gray, enlarged, cv::Size(), scale, scale, cv::INTER_CUBIC);
            return toGray8Image(enlarged);
        }
    }
    return toGray8Image(gray);
}
