// Timings of the image preparation on a 1920 x 1080 frame, single-threaded:
// eyepiece detection, each strategy preset, frame-stack fusion of 6 frames and libdmtx.
// Fresh multi-megabyte buffers cost page faults on every call with glibc's default mmap
// threshold; to see the figures of a process that keeps its heap, run with
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456
#include "decoder/EyepieceField.h"
#include "decoder/FrameStack.h"
#include "decoder/LibdmtxReader.h"
#include "decoder/Preprocess.h"
#include "decoder/RescueMeasures.h"

#include <QElapsedTimer>

#include <dmtx.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

cv::Mat encodeSymbol(const QByteArray &message, int moduleSize)
{
    DmtxEncode *enc = dmtxEncodeCreate();
    dmtxEncodeSetProp(enc, DmtxPropModuleSize, moduleSize);
    dmtxEncodeSetProp(enc, DmtxPropMarginSize, 2 * moduleSize);
    dmtxEncodeSetProp(enc, DmtxPropFnc1, 29);
    QByteArray data = message;
    dmtxEncodeDataMatrix(enc, int(data.size()), reinterpret_cast<unsigned char *>(data.data()));
    const int w = dmtxImageGetProp(enc->image, DmtxPropWidth);
    const int h = dmtxImageGetProp(enc->image, DmtxPropHeight);
    cv::Mat symbol(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int value = 0;
            dmtxImageGetPixelValue(enc->image, x, y, 0, &value);
            symbol.at<uchar>(y, x) = uchar(value);
        }
    dmtxEncodeDestroy(&enc);
    return symbol;
}

QImage toImage(const cv::Mat &grey)
{
    QImage image(grey.cols, grey.rows, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.rows; ++y)
        std::memcpy(image.scanLine(y), grey.ptr(y), size_t(grey.cols));
    return image;
}

// A microscope frame: a lit disc with texture, a symbol in the middle, sensor noise.
cv::Mat microscopeFrame(int seed, cv::Point shift = {})
{
    cv::Mat frame(1080, 1920, CV_8UC1, cv::Scalar(18));
    cv::circle(frame, cv::Point(960, 540) + shift, 470, cv::Scalar(170), cv::FILLED, cv::LINE_AA);
    const cv::Mat symbol = encodeSymbol("\x1d"
                                        "1234567890123456",
                                        12);
    const cv::Mat dim = symbol * 0.55 + 60;
    dim.copyTo(frame(
        cv::Rect(cv::Point(960 - symbol.cols / 2, 540 - symbol.rows / 2) + shift, symbol.size())));
    cv::Mat noise(frame.size(), CV_8UC1);
    cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, 4);
    cv::Mat out;
    cv::add(frame, noise, out);
    return out;
}

struct Stats
{
    double min = 0;
    double median = 0;
    double max = 0;
};

Stats summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

Stats measure(int runs, const std::function<void()> &work)
{
    work(); // warm-up: first-use tables and allocations
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    return summarise(ms);
}

void report(const char *name, double budget, const Stats &s)
{
    std::printf("%-48s min %7.2f  median %7.2f  max %7.2f ms  budget %5.1f ms  %s\n", name, s.min,
                s.median, s.max, budget, s.median <= budget ? "ok" : "OVER");
}

} // namespace

int main()
{
    cv::setNumThreads(1);
    if (FILE *load = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, load))
            std::printf("load average: %s", line);
        std::fclose(load);
    }
    const int runs = 30;
    const QImage grey = toImage(microscopeFrame(1));
    const QImage colour = grey.convertToFormat(QImage::Format_RGB32);

    volatile int sink = 0;
    report("eyepieceRoi, grey frame", 5, measure(runs, [&] { sink = eyepieceRoi(grey)->width(); }));
    report("eyepieceRoi, RGB32 frame", 5,
           measure(runs, [&] { sink = eyepieceRoi(colour)->width(); }));

    const struct
    {
        dmx::PreprocessStrategy strategy;
        const char *name;
    } presets[] = {
        {dmx::PreprocessStrategy::Raw, "preset Raw"},
        {dmx::PreprocessStrategy::Elongated, "preset Elongated"},
        {dmx::PreprocessStrategy::BrightROI, "preset BrightROI"},
        {dmx::PreprocessStrategy::DeGlare, "preset DeGlare"},
        {dmx::PreprocessStrategy::LibDmtx, "preset LibDmtx (centre crop + CLAHE)"},
    };
    for (const auto &p : presets)
        report(p.name, 25, measure(runs, [&] { sink = preprocess(grey, p.strategy).width(); }));
    report("preset Raw from RGB32", 25,
           measure(runs, [&] { sink = preprocess(colour, dmx::PreprocessStrategy::Raw).width(); }));

    std::vector<QImage> frames;
    const cv::Point shifts[] = {{0, 0}, {6, -4}, {-9, 3}, {4, 11}, {-3, -7}, {12, 2}};
    for (int i = 0; i < 6; ++i)
        frames.push_back(toImage(microscopeFrame(10 + i, shifts[i])));
    FrameStack stack(6);
    report("FrameStack::fuseFrames, 6 frames", 40, measure(runs, [&] {
               stack.clearFrames(); // invalidates the cached fusion
               for (const QImage &f : frames)
                   stack.pushFrame(f);
               sink = stack.fuseFrames().width();
           }));
    // Only the fusion, without the six pushes (deep copies).
    {
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            stack.clearFrames();
            for (const QImage &f : frames)
                stack.pushFrame(f);
            QElapsedTimer timer;
            timer.start();
            sink = stack.fuseFrames().width();
            ms.push_back(timer.nsecsElapsed() / 1e6);
        }
        report("  of which fusion alone", 40, summarise(ms));
    }

    {
        cv::Mat a(360, 640, CV_32F);
        cv::Mat b(360, 640, CV_32F);
        cv::randu(a, 0, 255);
        cv::randu(b, 0, 255);
        cv::Mat window;
        cv::createHanningWindow(window, a.size(), CV_32F);
        report("  one cv::phaseCorrelate 640x360 (5 per fusion)", 40 / 5.0, measure(runs, [&] {
                   sink = int(cv::phaseCorrelate(a.clone(), b.clone(), window).x);
               }));
    }

    const QImage fused = stack.fuseFrames();
    const QImage prepared = preprocess(fused, dmx::PreprocessStrategy::LibDmtx);
    int found = 0;
    report("decodeWithLibdmtx, symbol in the frame", 30 + 20,
           measure(runs, [&] { found += isUin(decodeWithLibdmtx(grey).text) ? 1 : 0; }));
    report("decodeWithLibdmtx, fused + LibDmtx preset", 30 + 20,
           measure(runs, [&] { found += isUin(decodeWithLibdmtx(prepared).text) ? 1 : 0; }));
    cv::Mat clutter(1080, 1920, CV_8UC1);
    cv::RNG(7).fill(clutter, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(clutter, clutter, cv::Size(9, 9), 3);
    const QImage noSymbol = toImage(clutter * 3 - 200);
    report("decodeWithLibdmtx, no symbol (deadline)", 30 + 20,
           measure(runs, [&] { found += isUin(decodeWithLibdmtx(noSymbol).text) ? 1 : 0; }));
    std::printf("libdmtx reads: %d of %d symbol runs\n", found, 2 * (runs + 1));

    report("hasTexture, uncropped frame", 1,
           measure(runs, [&] { sink = hasTexture(grey, false, false); }));
    report("sharpnessScore", 1, measure(runs, [&] { sink = int(sharpnessScore(grey)); }));
    (void)sink;
    return 0;
}
