#include "decoder/FrameStack.h"

#include "decoder/Preprocess.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

const cv::Size kAnalysisSize(640, 360);
constexpr int kSaturated = 235;

const cv::Mat &hanningWindow()
{
    static const cv::Mat window = [] {
        cv::Mat w;
        cv::createHanningWindow(w, kAnalysisSize, CV_32F);
        return w;
    }();
    return window;
}

struct Analysed
{
    cv::Mat full;
    cv::Mat smallF;
    double sharpness = 0.0;
};

// Buffers reused from frame to frame: fresh multi-megabyte allocations cost page faults.
struct Scratch
{
    cv::Mat small;
    cv::Mat laplacian;
    cv::Mat reference;
};

// The frame's pixels are wrapped, not copied: the stack owns them and nothing writes to them
// during a fusion.
Analysed analyse(const QImage &frame, Scratch &scratch)
{
    Analysed a;
    a.full = cv::Mat(frame.height(), frame.width(), CV_8UC1, const_cast<uchar *>(frame.constBits()),
                     size_t(frame.bytesPerLine()));
    cv::Mat &small = scratch.small;
    cv::resize(a.full, small, kAnalysisSize, 0, 0, cv::INTER_AREA);
    small.convertTo(a.smallF, CV_32F, 1.0, 0.0);
    if (!small.empty() && small.rows >= 3 && small.cols >= 3) {
        cv::Mat &laplacian = scratch.laplacian;
        cv::Laplacian(small, laplacian, CV_64F, 3, 1, 0, cv::BORDER_DEFAULT);
        cv::Scalar mean;
        cv::Scalar stddev;
        cv::meanStdDev(laplacian, mean, stddev);
        a.sharpness = stddev[0] * stddev[0];
    }
    return a;
}

// Per pixel: the median of the values below kSaturated (the upper middle for an even count),
// or the smallest value when all are saturated. The frames are sorted pixel-wise as whole
// images (a sorting network of min/max), so the unsaturated values of a pixel are the first
// `count` of its sorted column. The Mats are sorted in place: the caller passes the reference
// as a copy and the warped frames it owns.
void maskedMedian(std::vector<cv::Mat> &sorted, cv::Mat &result)
{
    const int n = int(sorted.size());
    cv::Mat count = cv::Mat::zeros(sorted.front().size(), CV_8UC1);
    cv::Mat below;
    for (const cv::Mat &frame : sorted) {
        cv::threshold(frame, below, kSaturated - 1, 1, cv::THRESH_BINARY_INV);
        cv::add(count, below, count);
    }
    // Odd-even transposition sort: after n rounds every pixel column is ascending.
    cv::Mat lower;
    for (int round = 0; round < n; ++round) {
        for (int k = round % 2; k + 1 < n; k += 2) {
            cv::Mat &a = sorted[size_t(k)];
            cv::Mat &b = sorted[size_t(k + 1)];
            cv::min(a, b, lower);
            cv::max(a, b, b);
            std::swap(a, lower);
        }
    }

    std::vector<const uchar *> rows(static_cast<size_t>(n));
    for (int y = 0; y < result.rows; ++y) {
        for (int k = 0; k < n; ++k)
            rows[size_t(k)] = sorted[size_t(k)].ptr<uchar>(y);
        const uchar *counts = count.ptr<uchar>(y);
        uchar *out = result.ptr<uchar>(y);
        for (int x = 0; x < result.cols; ++x)
            out[x] = rows[size_t(counts[x] / 2)][x]; // count 0 gives index 0: the smallest
    }
}

} // namespace

FrameStack::FrameStack(int depth) : depthLimit(std::clamp(depth, 2, 16)) {}

void FrameStack::invalidate()
{
    pushCounter = 0;
    fusedValid = false;
}

void FrameStack::pushFrame(const QImage &frame)
{
    if (frame.isNull())
        return;
    QImage grey = frame.format() == QImage::Format_Grayscale8
                      ? frame.copy()
                      : frame.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull())
        return;
    grey.detach();

    if (!frames.isEmpty() && frames.first().size() != grey.size()) {
        frames.clear();
        fused = QImage();
        invalidate();
    }
    frames.append(grey);
    while (frames.size() > depthLimit)
        frames.removeFirst();

    if (++pushCounter >= 3)
        invalidate();
}

void FrameStack::clearFrames()
{
    frames.clear();
    fused = QImage();
    invalidate();
}

QImage FrameStack::fuseFrames()
{
    if (frames.isEmpty())
        return {};
    if (fusedValid)
        return fused;

    Scratch scratch;
    std::vector<Analysed> analysed;
    analysed.reserve(size_t(frames.size()));
    int reference = 0;
    double bestSharpness = -1.0;
    for (const QImage &frame : frames) {
        analysed.push_back(analyse(frame, scratch));
        if (analysed.back().sharpness > bestSharpness) {
            bestSharpness = analysed.back().sharpness;
            reference = int(analysed.size()) - 1;
        }
    }

    const Analysed &ref = analysed[size_t(reference)];
    const int rows = ref.full.rows;
    const int cols = ref.full.cols;
    std::vector<cv::Mat> aligned{ref.full};
    for (int i = 0; i < int(analysed.size()); ++i) {
        if (i == reference)
            continue;
        double response = 0.0;
        // phaseCorrelate may apply the window to its inputs in place (OpenCV 4.6 does when no
        // padding is needed): the reference is passed as a copy so every frame meets the same one.
        ref.smallF.copyTo(scratch.reference);
        const cv::Point2d shift = cv::phaseCorrelate(scratch.reference, analysed[size_t(i)].smallF,
                                                     hanningWindow(), &response);
        const double dx = -shift.x * cols / 640.0;
        const double dy = -shift.y * rows / 360.0;
        if (!(response >= 0.05) || !std::isfinite(shift.x) || !std::isfinite(shift.y) ||
            std::abs(dx) > 50.0 || std::abs(dy) > 50.0)
            continue;
        const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
        cv::Mat warped;
        cv::warpAffine(analysed[size_t(i)].full, warped, move, cv::Size(cols, rows),
                       cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        aligned.push_back(warped);
    }

    if (aligned.size() < 3) {
        fused = toGray8Image(ref.full);
    } else {
        aligned.front() = ref.full.clone(); // the sort must not write the stack's own frame
        QImage image(cols, rows, QImage::Format_Grayscale8);
        if (image.isNull())
            throw std::bad_alloc();
        cv::Mat result(rows, cols, CV_8UC1, image.bits(), size_t(image.bytesPerLine()));
        maskedMedian(aligned, result);
        fused = image;
    }
    fusedValid = true;
    return fused;
}
