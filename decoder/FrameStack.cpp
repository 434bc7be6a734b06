#include "decoder/FrameStack.h"

#include "decoder/Preprocess.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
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

Analysed analyse(const QImage &frame)
{
    Analysed a;
    const cv::Mat wrapped(frame.height(), frame.width(), CV_8UC1,
                          const_cast<uchar *>(frame.constBits()), size_t(frame.bytesPerLine()));
    a.full = wrapped.clone();
    cv::Mat small;
    cv::resize(a.full, small, kAnalysisSize, 0, 0, cv::INTER_AREA);
    small.convertTo(a.smallF, CV_32F, 1.0, 0.0);
    if (!small.empty() && small.rows >= 3 && small.cols >= 3) {
        cv::Mat laplacian;
        cv::Laplacian(small, laplacian, CV_64F, 3, 1, 0, cv::BORDER_DEFAULT);
        cv::Scalar mean;
        cv::Scalar stddev;
        cv::meanStdDev(laplacian, mean, stddev);
        a.sharpness = stddev[0] * stddev[0];
    }
    return a;
}

// Per pixel: the median of the values below kSaturated (the upper middle for an even count),
// or the smallest value when all are saturated. Rows are sorted as whole vectors so the
// compare-exchange loops vectorise.
cv::Mat maskedMedian(const std::vector<cv::Mat> &aligned)
{
    const int n = int(aligned.size());
    const int rows = aligned.front().rows;
    const int cols = aligned.front().cols;
    cv::Mat result(rows, cols, CV_8UC1);
    std::vector<std::vector<uchar>> lanes(static_cast<size_t>(n),
                                          std::vector<uchar>(static_cast<size_t>(cols)));
    std::vector<uchar> below(static_cast<size_t>(cols));

    for (int y = 0; y < rows; ++y) {
        std::fill(below.begin(), below.end(), uchar(0));
        for (int k = 0; k < n; ++k) {
            const uchar *src = aligned[size_t(k)].ptr<uchar>(y);
            uchar *lane = lanes[size_t(k)].data();
            uchar *count = below.data();
            for (int x = 0; x < cols; ++x) {
                lane[x] = src[x];
                count[x] += src[x] < kSaturated ? 1 : 0;
            }
        }
        // Odd-even transposition sort across the lanes: after n rounds each column is ascending.
        for (int round = 0; round < n; ++round) {
            for (int k = round % 2; k + 1 < n; k += 2) {
                uchar *a = lanes[size_t(k)].data();
                uchar *b = lanes[size_t(k + 1)].data();
                for (int x = 0; x < cols; ++x) {
                    const uchar lo = std::min(a[x], b[x]);
                    const uchar hi = std::max(a[x], b[x]);
                    a[x] = lo;
                    b[x] = hi;
                }
            }
        }
        // The unsaturated values are the first `count` of each sorted column.
        uchar *out = result.ptr<uchar>(y);
        for (int x = 0; x < cols; ++x) {
            const int count = below[size_t(x)];
            out[x] = lanes[size_t(count > 0 ? count / 2 : 0)][size_t(x)];
        }
    }
    return result;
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

    std::vector<Analysed> analysed;
    analysed.reserve(size_t(frames.size()));
    int reference = 0;
    double bestSharpness = -1.0;
    for (const QImage &frame : frames) {
        analysed.push_back(analyse(frame));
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
        const cv::Point2d shift =
            cv::phaseCorrelate(ref.smallF, analysed[size_t(i)].smallF, hanningWindow(), &response);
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

    const cv::Mat result = aligned.size() < 3 ? ref.full : maskedMedian(aligned);
    fused = toGray8Image(result);
    fusedValid = true;
    return fused;
}
