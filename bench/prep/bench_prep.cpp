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

#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

namespace {

cv::Mat encodeSymbol(const QByteArray &message, int moduleSize)
{
    DmtxEncode *enc = dmtxEncodeCreate();
    dmtxEncodeSetProp(enc, DmtxPropModuleSize, moduleSize);
    dmtxEncodeSetProp(enc, DmtxPropMarginSize, 2 * moduleSize);
    dmtxEncodeSetProp(enc, DmtxPropFnc1, 29);
    // libdmtx wants a writable buffer; data() on this copy detaches it, so the caller's array
    // stays untouched.
    QByteArray data = message;
    dmtxEncodeDataMatrix(enc, int(data.size()), reinterpret_cast<unsigned char *>(data.data()));
    const int w = dmtxImageGetProp(enc->image, DmtxPropWidth);
    const int h = dmtxImageGetProp(enc->image, DmtxPropHeight);
    cv::Mat symbol(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int value = 0;
            dmtxImageGetPixelValue(enc->image, x, y, 0, &value);
            // libdmtx counts image rows from the bottom.
            symbol.at<uchar>(h - 1 - y, x) = uchar(value);
        }
    dmtxEncodeDestroy(&enc);
    return symbol;
}

// Copies row by row because QImage pads its lines to multiples of four bytes, so the strides can
// differ. The image owns its pixels and outlives grey.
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
    // The literal is split because a hex escape takes in all hex digits that follow; joined, \x1d
    // would swallow the number.
    const cv::Mat symbol = encodeSymbol("\x1d"
                                        "1234567890123456",
                                        12);
    // Compresses the contrast: black 0 becomes 60 and white 255 becomes 200.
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
    double cpuMedian = 0; // CPU time of this thread: what the work costs when it gets a core
};

// Wall and CPU clocks around one call.
class Clocks
{
public:
    // The wall clock starts first and the CPU clock is read last.
    Clocks() { timer.start(), cpuStart = cpuNow(); }
    double wallMs() const { return timer.nsecsElapsed() / 1e6; }
    double cpuMs() const { return (cpuNow() - cpuStart) / 1e6; }

private:
    // Counts the calling thread alone, in nanoseconds. A Clocks object must be created and read on
    // the same thread, and work handed to other threads would be missing from the figure.
    static double cpuNow()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1e9 + double(ts.tv_nsec);
    }
    QElapsedTimer timer;
    double cpuStart = 0;
};

// Takes the lists by value because it sorts them. They are sorted separately, so the two medians
// may come from different runs. Both must be non-empty; with 30 values the median is element 15,
// the upper of the middle two.
Stats summarise(std::vector<double> ms, std::vector<double> cpu)
{
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    return {ms.front(), ms[ms.size() / 2], ms.back(), cpu[cpu.size() / 2]};
}

// Calls work runs + 1 times, since the warm-up is run but not timed; counters kept inside work see
// the extra call.
Stats measure(int runs, const std::function<void()> &work)
{
    work(); // warm-up: first-use tables and allocations
    std::vector<double> ms;
    std::vector<double> cpu;
    for (int i = 0; i < runs; ++i) {
        const Clocks clocks;
        work();
        ms.push_back(clocks.wallMs());
        cpu.push_back(clocks.cpuMs());
    }
    return summarise(ms, cpu);
}

// The verdict compares the CPU median with the budget, so time spent waiting for a core on a busy
// machine shows in the wall figures but does not cause an OVER.
void report(const char *name, double budget, const Stats &s)
{
    std::printf("%-48s wall min %7.2f median %7.2f max %7.2f | cpu median %7.2f ms | budget "
                "%5.1f %s\n",
                name, s.min, s.median, s.max, s.cpuMedian, budget,
                s.cpuMedian <= budget ? "ok" : "OVER");
}

// ---- Read rates of the libdmtx rescue path on hard synthetic symbols ----

// The module matrix of a 16-digit UIN (FNC1 first), 1 = dark.
cv::Mat moduleMatrix(const QByteArray &uin)
{
    const cv::Mat pixels = encodeSymbol("\x1d" + uin, 1);
    // encodeSymbol adds a margin of 2 modules at module size 1.
    cv::Mat modules = pixels(cv::Rect(2, 2, pixels.cols - 4, pixels.rows - 4)) < 128;
    // The comparison yields 255 for dark, and the division brings that to 1.
    return modules / 255;
}

// How a synthetic symbol is drawn; the defaults are the clean condition. The conditions table sets
// fields by designated initialisers, which must follow the declaration order, so reordering fields
// breaks it.
struct Look
{
    int moduleSize = 8;
    int dark = 50;
    int light = 190;
    bool dots = false;
    double blurSigma = 0;
    double noiseSigma = 4;
    double glare = 0;       // peak added by a glare blob over part of the symbol
    double perspective = 0; // corner jitter as a fraction of the symbol side
};

// Draws the symbol flat, warps it onto a textured background, then adds blur, glare and noise.
// Random numbers are taken in a fixed order: grain, angle, corners, noise. The same rng state
// therefore gives the same background and pose even when noiseSigma differs, which readRates
// relies on for its frame stacks.
cv::Mat renderFrame(const cv::Mat &modules, const Look &look, cv::RNG &rng, cv::Point2f jitter)
{
    const int quiet = 2 * look.moduleSize;
    // One side serves for width and height, so modules must be square. 16 modules of 8 px give 128
    // + 2 * 16 = 160 px.
    const int side = modules.cols * look.moduleSize + 2 * quiet;
    cv::Mat canvas(side, side, CV_8UC1, cv::Scalar(look.light));
    for (int r = 0; r < modules.rows; ++r)
        for (int c = 0; c < modules.cols; ++c) {
            if (!modules.at<uchar>(r, c))
                continue;
            // For dots the radius is cut to whole pixels: 8 * 0.36 = 2.88 becomes 2, which leaves
            // light gaps between neighbouring discs.
            const cv::Point origin(quiet + c * look.moduleSize, quiet + r * look.moduleSize);
            if (look.dots)
                cv::circle(canvas, origin + cv::Point(look.moduleSize / 2, look.moduleSize / 2),
                           int(look.moduleSize * 0.36), cv::Scalar(look.dark), cv::FILLED,
                           cv::LINE_AA);
            else
                cv::rectangle(canvas, cv::Rect(origin, cv::Size(look.moduleSize, look.moduleSize)),
                              cv::Scalar(look.dark), cv::FILLED);
        }

    // Brushed-metal background, then the symbol placed with a rotation and perspective.
    cv::Mat frame(720, 1280, CV_8UC1);
    // Enlarged eightfold to 1280 x 720, so the random values turn into soft blotches instead of
    // pixel noise. With light at 190 they range from 160 to just under 200.
    cv::Mat grain(90, 160, CV_8UC1);
    rng.fill(grain, cv::RNG::UNIFORM, look.light - 30, look.light + 10);
    cv::resize(grain, frame, frame.size(), 0, 0, cv::INTER_CUBIC);
    const cv::Point2f centre(640 + jitter.x, 360 + jitter.y);
    const double angle = rng.uniform(0.0, 2 * CV_PI);
    std::vector<cv::Point2f> from = {
        {0, 0}, {float(side), 0}, {float(side), float(side)}, {0, float(side)}};
    std::vector<cv::Point2f> to;
    for (const cv::Point2f &p : from) {
        // Corners are rotated about the canvas centre, then moved separately, which makes the
        // perspective. At 0.12 and a side of 160 px a corner moves up to 19.2 px along each axis.
        // The draws happen at perspective 0 as well, so the random sequence keeps its length.
        const cv::Point2f d = p - cv::Point2f(side / 2.0f, side / 2.0f);
        cv::Point2f q(float(d.x * std::cos(angle) - d.y * std::sin(angle)),
                      float(d.x * std::sin(angle) + d.y * std::cos(angle)));
        q += cv::Point2f(float(rng.uniform(-1.0, 1.0) * look.perspective * side),
                         float(rng.uniform(-1.0, 1.0) * look.perspective * side));
        to.push_back(centre + q);
    }
    const cv::Mat h = cv::getPerspectiveTransform(from, to);
    cv::Mat warped;
    // Marks where the canvas landed. Outside it the warped image is black, and copying without the
    // mask would wipe out the background.
    cv::Mat mask;
    cv::warpPerspective(canvas, warped, h, frame.size(), cv::INTER_LINEAR);
    cv::warpPerspective(cv::Mat(canvas.size(), CV_8UC1, cv::Scalar(255)), mask, h, frame.size(),
                        cv::INTER_NEAREST);
    warped.copyTo(frame, mask);

    cv::Mat out;
    // Float keeps sums beyond 0 to 255 until the final conversion clips them once, after blur,
    // glare and noise.
    frame.convertTo(out, CV_32F);
    if (look.blurSigma > 0)
        cv::GaussianBlur(out, out, cv::Size(), look.blurSigma);
    if (look.glare > 0) {
        cv::Mat blob(out.size(), CV_32F, cv::Scalar(0));
        // Right of and above the centre, so the blob covers part of the symbol. Blurring a disc of
        // radius side / 4 with sigma side / 8 lowers its middle to about 86 %: 220 adds some 190
        // there, lifting dark 50 to 240 while light 190 clips at 255.
        const cv::Point spot(int(centre.x + side * 0.2), int(centre.y - side * 0.15));
        cv::circle(blob, spot, side / 4, cv::Scalar(look.glare), cv::FILLED);
        cv::GaussianBlur(blob, blob, cv::Size(), side / 8.0);
        out += blob;
    }
    cv::Mat noise(out.size(), CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0, look.noiseSigma);
    out += noise;
    out.convertTo(out, CV_8UC1);
    return out;
}

// Gives each symbol four chances: a single frame as it is, the same frame through the LibDmtx
// preset, a fusion of six frames, and that fusion through the preset. The columns count correct
// reads of each.
void readRates()
{
    struct Condition
    {
        const char *name;
        Look look;
        bool invert = false;
    };
    const Condition conditions[] = {
        {"clean, 8 px modules", {}},
        {"blur sigma 2.5", {.blurSigma = 2.5}},
        {"noise sigma 25", {.noiseSigma = 25}},
        {"low contrast 110/140, noise 8", {.dark = 110, .light = 140, .noiseSigma = 8}},
        {"glare blob +220", {.glare = 220}},
        {"perspective 12 %", {.perspective = 0.12}},
        {"inverted (light modules)", {}, true},
        {"dot-peen discs", {.dots = true}},
        {"small modules, 4 px", {.moduleSize = 4}},
        {"small modules, 3 px, noise 10", {.moduleSize = 3, .noiseSigma = 10}},
    };
    const int symbols = 20;
    std::printf("\nlibdmtx read rate, %d symbols per condition, 1280x720, random rotation\n",
                symbols);
    std::printf("%-32s %8s %8s %8s %13s %6s\n", "condition", "raw", "preset", "stack",
                "stack+preset", "wrong");
    // One fixed-seed generator runs through all conditions, so the inputs repeat from run to run;
    // adding or moving a condition changes the symbols of those after it.
    cv::RNG rng(2024);
    for (const Condition &c : conditions) {
        int raw = 0, preset = 0, stacked = 0, stackedPreset = 0, wrong = 0;
        for (int i = 0; i < symbols; ++i) {
            QByteArray uin;
            for (int d = 0; d < 16; ++d)
                uin += char('0' + rng.uniform(0, 10));
            const cv::Mat modules = moduleMatrix(uin);
            Look look = c.look;
            // The margin and background follow light, so after the swap the whole surroundings
            // turn dark, not just the modules.
            if (c.invert)
                std::swap(look.dark, look.light);
            // An empty text is a miss and not an error. wrong counts texts that differ from the
            // number and is shared by the four attempts, so one symbol can add up to four.
            const auto judge = [&](const QString &text, int &hits) {
                if (text.isEmpty())
                    return;
                // Compared with the bare digits; the leading FNC1 is not expected in the text.
                if (text == QString::fromLatin1(uin))
                    ++hits;
                else
                    ++wrong;
            };
            // Saved before the single frame is drawn, so the stack frames can repeat its angle,
            // corners and background.
            const uint64 state = rng.state;
            const QImage single = toImage(renderFrame(modules, look, rng, {}));
            judge(decodeWithLibdmtx(single).text, raw);
            judge(decodeWithLibdmtx(preprocess(single, dmx::PreprocessStrategy::LibDmtx)).text,
                  preset);
            // Six frames of the same scene: same pose, fresh noise, a little hand shake.
            FrameStack stack(6);
            for (int f = 0; f < 6; ++f) {
                cv::RNG frameRng(state); // same pose and background, noise added below
                Look still = look;
                // Noise drawn from frameRng would be identical in all six frames, and fusing them
                // could not average it out. It comes from rng below instead.
                still.noiseSigma = 0;
                cv::Mat frame = renderFrame(modules, still, frameRng, {});
                // Signed 16 bits hold negative noise and sums outside 0 to 255; converting back to
                // 8 bits clips them.
                cv::Mat noise(frame.size(), CV_16S);
                rng.fill(noise, cv::RNG::NORMAL, 0, look.noiseSigma);
                cv::Mat noisy;
                frame.convertTo(noisy, CV_16S);
                noisy += noise;
                noisy.convertTo(frame, CV_8UC1);
                // A whole-pixel shift from -4 to 4 on each axis, as the upper bound of the integer
                // uniform is excluded.
                const cv::Mat shake =
                    (cv::Mat_<double>(2, 3) << 1, 0, rng.uniform(-4, 5), 0, 1, rng.uniform(-4, 5));
                // Repeating the edge pixels avoids black strips where the shift uncovers the
                // border.
                cv::warpAffine(frame, frame, shake, frame.size(), cv::INTER_LINEAR,
                               cv::BORDER_REPLICATE);
                stack.pushFrame(toImage(frame));
            }
            const QImage fused = stack.fuseFrames();
            judge(decodeWithLibdmtx(fused).text, stacked);
            judge(decodeWithLibdmtx(preprocess(fused, dmx::PreprocessStrategy::LibDmtx)).text,
                  stackedPreset);
        }
        std::printf("%-32s %5d/%-2d %5d/%-2d %5d/%-2d %10d/%-2d %6d\n", c.name, raw, symbols,
                    preset, symbols, stacked, symbols, stackedPreset, symbols, wrong);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Keeps OpenCV's work on this thread, the one whose CPU time Clocks measures.
    cv::setNumThreads(1);
    // Printed so that timings taken on a busy machine can be recognised; without the file the line
    // is left out.
    if (FILE *load = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, load))
            std::printf("load average: %s", line);
        std::fclose(load);
    }
    const int runs = 30;
    const QImage grey = toImage(microscopeFrame(1));
    const QImage colour = grey.convertToFormat(QImage::Format_RGB32);

    // Writes to a volatile cannot be dropped, so the compiler has to keep the results being timed.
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
    // Stand for hand shake between frames; the first is unshifted, and the seeds 10 to 15 give
    // each frame its own noise.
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
        // measure would time the pushes too, so the loop is written out and the clocks start after
        // them. The report above has already served as the warm-up.
        std::vector<double> ms;
        std::vector<double> cpu;
        for (int i = 0; i < runs; ++i) {
            stack.clearFrames();
            for (const QImage &f : frames)
                stack.pushFrame(f);
            const Clocks clocks;
            sink = stack.fuseFrames().width();
            ms.push_back(clocks.wallMs());
            cpu.push_back(clocks.cpuMs());
        }
        report("  of which fusion alone", 40, summarise(ms, cpu));
    }

    {
        cv::Mat a(360, 640, CV_32F);
        cv::Mat b(360, 640, CV_32F);
        cv::randu(a, 0, 255);
        cv::randu(b, 0, 255);
        cv::Mat window;
        cv::createHanningWindow(window, a.size(), CV_32F);
        // The budget is the fusion's 40 ms shared among five correlations, 8 ms for each.
        report("  one cv::phaseCorrelate 640x360 (5 per fusion)", 40 / 5.0, measure(runs, [&] {
                   sink = int(cv::phaseCorrelate(a.clone(), b.clone(), window).x);
               }));
    }

    // Uses the six frames left in the stack by the last run above, so this has to stay after those
    // timings.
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
    // Triples the contrast that the blur flattened: 127 becomes 181, values up to 66 fall to 0 and
    // those from 152 up clip at 255. The decoder gets strong edges but no symbol.
    const QImage noSymbol = toImage(clutter * 3 - 200);
    report("decodeWithLibdmtx, no symbol (deadline)", 30 + 20,
           measure(runs, [&] { found += isUin(decodeWithLibdmtx(noSymbol).text) ? 1 : 0; }));
    // Two timed reports with a symbol, each with its warm-up call: 2 * 31 = 62 reads.
    std::printf("libdmtx reads: %d of %d symbol runs\n", found, 2 * (runs + 1));

    report("hasTexture, uncropped frame", 1,
           measure(runs, [&] { sink = hasTexture(grey, false, false); }));
    report("sharpnessScore", 1, measure(runs, [&] { sink = int(sharpnessScore(grey)); }));
    (void)sink;

    // The slower read-rate tables are skipped only when --timings-only is the first argument.
    if (!(argc > 1 && std::strcmp(argv[1], "--timings-only") == 0))
        readRates();
    return 0;
}
