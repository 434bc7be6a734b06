// Decode-core figures: zxing reading time and read rate by position (zxing-cpp 1.4 as is vs the
// adapter), read rates on hard synthetic sets, and the soft decoder's time per grid.
//
//   bench_decode_core [frames-per-set]

#include "decoder/Ecc200Geometry.h"
#include "decoder/GridSoftDecoder.h"
#include "decoder/ZxingCompat.h"
#include "decoder/ZxingReader.h"

#include <QImage>
#include <ZXing/ReadBarcode.h>
#include <dmtx.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds with a fraction since t. The clock is steady, so a change of the system time during
// a run cannot distort a figure.
double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes its own copy because it sorts, so the caller's order stays as it was. An even count gives
// the upper middle value: of four times it returns the third smallest. An empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Has libdmtx draw the symbol at one pixel per module with no margin, so that each pixel read back
// is exactly one module. In the returned grid 1 is a dark module, stored row by row from the top.
ModuleGrid encode(const std::string &text, int sizeIdx)
{
    DmtxEncode *enc = dmtxEncodeCreate();
    dmtxEncodeSetProp(enc, DmtxPropScheme, DmtxSchemeAscii);
    dmtxEncodeSetProp(enc, DmtxPropSizeRequest, sizeIdx);
    dmtxEncodeSetProp(enc, DmtxPropModuleSize, 1);
    dmtxEncodeSetProp(enc, DmtxPropMarginSize, 0);
    // libdmtx wants a non-const byte pointer, hence the copy of the text.
    std::string data = text;
    dmtxEncodeDataMatrix(enc, static_cast<int>(data.size()),
                         reinterpret_cast<unsigned char *>(data.data()));
    // The dimensions come from the size libdmtx settled on, not from the sizeIdx argument.
    const int rows = dmtxGetSymbolAttribute(DmtxSymAttribSymbolRows, enc->region.sizeIdx);
    const int cols = dmtxGetSymbolAttribute(DmtxSymAttribSymbolCols, enc->region.sizeIdx);
    ModuleGrid g{rows, cols, QByteArray(rows * cols, 0)};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            int v = 0;
            // libdmtx counts image rows from the bottom, the grid from the top. In a 16-row symbol
            // grid row 0 is read from pixel row 15; without the flip the symbol would come out
            // mirrored.
            dmtxImageGetPixelValue(enc->image, c, rows - 1 - r, 0, &v);
            g.cells[r * cols + c] = v < 128 ? 1 : 0;
        }
    // The cells have been copied into g by now, so the encoder and its image can go.
    dmtxEncodeDestroy(&enc);
    return g;
}

// 16 digits: the fixed prefix and 13 random ones. ASCII encodation packs two digits into a
// codeword, so the text takes 8 codewords, which is all a 14x14 symbol holds. A longer text would
// no longer fit that size.
std::string randomUin(std::mt19937 &rng)
{
    std::string s = "643";
    while (s.size() < 16)
        s.push_back(static_cast<char>('0' + rng() % 10));
    return s;
}

// How makeFrame draws one symbol. module is in pixels, angle in degrees, dark and light are grey
// levels; blur is a Gaussian sigma in pixels and noise one in grey levels. The benchmark sections
// start from these defaults and override single fields.
struct Look
{
    int module = 5;
    double angle = 0;
    int dark = 30;
    int light = 220;
    double blur = 0;
    double noise = 4;
    bool glare = false;
    double perspective = 0; // fraction of the symbol size the corners move
    double flips = 0;       // fraction of data modules inverted
};

// A frame with a metal-like background (gradient, texture, noise) and one symbol.
cv::Mat makeFrame(const ModuleGrid &g, cv::Size size, cv::Point2d centre, const Look &look,
                  std::mt19937 &rng)
{
    // Drawn in float so that glare and noise may leave the 0 to 255 range in between; clipping
    // happens once, in the final conversion.
    cv::Mat frame(size, CV_32F);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            frame.at<float>(y, x) =
                static_cast<float>(120 + 40.0 * x / size.width + 10 * std::sin(y * 0.05));
    // The flips go into a copy, so the caller's grid stays intact.
    ModuleGrid grid = g;
    std::uniform_real_distribution<double> unit(0, 1);
    if (look.flips > 0)
        for (int r = 1; r < grid.rows - 1; ++r)
            for (int c = 1; c < grid.cols - 1; ++c)
                if (unit(rng) < look.flips)
                    grid.cells[r * grid.cols + c] ^= 1;
    // Width in modules of the margin around the symbol, painted at the light level. It turns with
    // the symbol and separates it from the background.
    const int quiet = 2;
    const int m = look.module;
    // A 16x16 symbol at 5 px per module gives a patch of (16 + 4) * 5 = 100 px a side.
    cv::Mat sym((grid.rows + 2 * quiet) * m, (grid.cols + 2 * quiet) * m, CV_32F,
                cv::Scalar(look.light));
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            if (grid.cells[r * grid.cols + c])
                sym(cv::Rect((c + quiet) * m, (r + quiet) * m, m, m)) = look.dark;
    const double w = sym.cols, h = sym.rows;
    std::vector<cv::Point2f> src{{0, 0}, {float(w), 0}, {float(w), float(h)}, {0, float(h)}};
    std::vector<cv::Point2f> dst;
    // Each corner is taken relative to the patch centre, shifted, turned by the angle and then
    // moved to centre. With perspective 0.12 and a 100 px patch a corner shifts by up to 12 px
    // either way on each axis.
    const double a = look.angle * CV_PI / 180;
    for (const auto &p : src) {
        double px = p.x - w / 2, py = p.y - h / 2;
        // The two numbers are drawn even when perspective is 0, so a set with perspective uses up
        // as much of rng as one without.
        px += (unit(rng) - 0.5) * 2 * look.perspective * w;
        py += (unit(rng) - 0.5) * 2 * look.perspective * h;
        dst.emplace_back(float(centre.x + px * std::cos(a) - py * std::sin(a)),
                         float(centre.y + px * std::sin(a) + py * std::cos(a)));
    }
    const cv::Mat warp = cv::getPerspectiveTransform(src, dst);
    // The mask goes through the same warp as the symbol. Where it ends up 0 the background stays,
    // where it is 1 the symbol replaces it.
    cv::Mat mask(sym.size(), CV_32F, cv::Scalar(1)), warped, warpedMask;
    cv::warpPerspective(sym, warped, warp, size, cv::INTER_LINEAR);
    cv::warpPerspective(mask, warpedMask, warp, size, cv::INTER_LINEAR);
    frame = frame.mul(1 - warpedMask) + warped.mul(warpedMask);
    if (look.glare) {
        cv::Mat glare(size, CV_32F, cv::Scalar(0));
        // The spot's centre falls within half a patch width and height of the symbol's centre, so
        // the glare hits the symbol and not just the background.
        const cv::Point2d at(centre.x + (unit(rng) - 0.5) * w, centre.y + (unit(rng) - 0.5) * h);
        cv::circle(glare, at, static_cast<int>(w * 0.35), cv::Scalar(150), -1);
        // With an empty kernel size OpenCV derives the kernel from sigma. For a 100 px patch the
        // disc has a radius of 35 px and is softened with sigma 12.
        cv::GaussianBlur(glare, glare, cv::Size(0, 0), w * 0.12);
        // At full strength a 30/220 pair becomes 180/370, and 370 is later clipped to 255: the
        // contrast drops from 190 to 75.
        frame += glare;
    }
    if (look.blur > 0)
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), look.blur);
    // Added after the blur, so the noise stays sharp from pixel to pixel. cv::randn draws from
    // OpenCV's own generator, not from rng, so reseeding rng does not repeat the noise.
    cv::Mat noise(size, CV_32F);
    cv::randn(noise, 0, look.noise);
    frame += noise;
    cv::Mat out;
    // Rounds and clips to 0 to 255.
    frame.convertTo(out, CV_8U);
    return out;
}

// Expects a single-channel 8-bit image. Copies row by row because QImage pads its lines to 4 bytes
// and the two strides can differ.
QImage toQImage(const cv::Mat &m)
{
    QImage img(m.cols, m.rows, QImage::Format_Grayscale8);
    for (int y = 0; y < m.rows; ++y)
        std::memcpy(img.scanLine(y), m.ptr(y), static_cast<size_t>(m.cols));
    return img;
}

// zxing-cpp 1.4 as it is, with the inverted pass added (no position help, no located errors).
bool plainZxingReads(const cv::Mat &grey, const std::string &uin)
{
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::DataMatrix);
    // With setReturnErrors symbols that were found but not decoded are returned too, which is why
    // the loop below checks error() before comparing the text.
    hints.setTryHarder(true).setTryRotate(true).setTryDownscale(true).setReturnErrors(true);
    hints.setMaxNumberOfSymbols(12);
    for (const bool invert : {false, true}) {
        cv::Mat img = grey;
        if (invert)
            cv::bitwise_not(grey, img);
        for (const auto &r : ZXing::ReadBarcodes(ZXing::ImageView(img.data, img.cols, img.rows,
                                                                  ZXing::ImageFormat::Lum,
                                                                  static_cast<int>(img.step)),
                                                 hints))
            if (!r.error() && r.text() == uin)
                return true;
    }
    return false;
}

// Prints one map per reader with a character per place, '#' for a correct read and '.' for a miss.
// The rows and columns lie as in the frame, so weak areas show up as patches of dots.
void positionGrid()
{
    std::printf(
        "\n== Read rate by position: 1920x1080, 16x16 symbol at 5 px/module, 16x9 places\n");
    std::mt19937 rng(1);
    const cv::Size size(1920, 1080);
    std::vector<double> times;
    std::string mapBefore, mapAfter;
    int before = 0, after = 0, total = 0;
    for (int py = 0; py < 9; ++py) {
        for (int px = 0; px < 16; ++px) {
            const std::string uin = randomUin(rng);
            const ModuleGrid g = encode(uin, DmtxSymbol16x16);
            // Centres run from 70 to 1850 across and from 70 to 1010 down, about 118 px apart. The
            // symbol without its margin is 80 px wide, with a half diagonal of about 57 px, so it
            // stays inside the frame at any angle.
            const cv::Point2d centre(70 + px * (1920 - 140) / 15.0, 70 + py * (1080 - 140) / 8.0);
            Look look;
            look.angle = (rng() % 360);
            const cv::Mat frame = makeFrame(g, size, centre, look, rng);
            const bool b = plainZxingReads(frame, uin);
            const QImage img = toQImage(frame);
            dmx::DecodeOutcome out;
            double best = 1e9;
            for (int run = 0; run < 3; ++run) {
                const auto t = Clock::now();
                out = decodeWithZxing(img);
                // The fastest of three runs counts, which filters out interruptions by other
                // processes. The outcome checked below is that of the last run.
                best = std::min(best, msSince(t));
            }
            times.push_back(best);
            const bool a = out.text.toStdString() == uin;
            before += b;
            after += a;
            ++total;
            mapBefore += b ? '#' : '.';
            mapAfter += a ? '#' : '.';
        }
        mapBefore += '\n';
        mapAfter += '\n';
    }
    std::printf("1.4 as is: %d/%d\n%s", before, total, mapBefore.c_str());
    std::printf("adapter:   %d/%d\n%s", after, total, mapAfter.c_str());
    std::printf("decodeWithZxing on 1920x1080 with one symbol (best of 3 runs per frame): "
                "median %.1f ms, max %.1f ms\n",
                median(times), *std::max_element(times.begin(), times.end()));
}

void hardSets(int perSet)
{
    std::printf("\n== Hard synthetic sets, 1280x720, %d frames each (UIN symbols 14x14, 16x16, "
                "8x32 at random places and angles)\n",
                perSet);
    struct Set
    {
        const char *name;
        // Runs after the random module size and angle are set, so a set can override them, as the
        // 3 px one does.
        std::function<void(Look &, std::mt19937 &)> tweak;
    };
    const std::vector<Set> sets = {
        {"clean", [](Look &, std::mt19937 &) {}},
        {"small modules (3 px)", [](Look &l, std::mt19937 &) { l.module = 3; }},
        {"blur sigma 1.6", [](Look &l, std::mt19937 &) { l.blur = 1.6; }},
        {"noise sigma 18", [](Look &l, std::mt19937 &) { l.noise = 18; }},
        {"glare", [](Look &l, std::mt19937 &) { l.glare = true; }},
        {"mid-grey marks (110 on 160)",
         [](Look &l, std::mt19937 &) {
             l.dark = 110;
             l.light = 160;
         }},
        {"inverted (light marks)",
         [](Look &l, std::mt19937 &) {
             l.dark = 225;
             l.light = 40;
         }},
        {"perspective 12 %", [](Look &l, std::mt19937 &) { l.perspective = 0.12; }},
        {"damage: 6 % modules flipped", [](Look &l, std::mt19937 &) { l.flips = 0.06; }},
        {"damage: 10 % modules flipped", [](Look &l, std::mt19937 &) { l.flips = 0.10; }},
    };
    const int sizes[] = {DmtxSymbol14x14, DmtxSymbol16x16, DmtxSymbol8x32};
    for (const Set &set : sets) {
        // Reseeded for each set, so sets whose options draw nothing extra from rng get the same
        // texts, sizes, places and angles. Glare and flips draw more numbers, so their later
        // frames differ.
        std::mt19937 rng(42);
        int plain = 0, clean = 0, partial = 0, wrong = 0, grids = 0;
        std::vector<double> times;
        for (int i = 0; i < perSet; ++i) {
            const std::string uin = randomUin(rng);
            const ModuleGrid g = encode(uin, sizes[i % 3]);
            Look look;
            look.module = 4 + static_cast<int>(rng() % 4);
            look.angle = rng() % 360;
            set.tweak(look, rng);
            // Centres span 200 to 1079 across and 150 to 569 down. The largest patch, 8x32 at 7
            // px, is 252 by 84 px with a half diagonal of about 133 px, so without perspective it
            // is never cut off.
            const cv::Point2d centre(200 + rng() % 880, 150 + rng() % 420);
            const cv::Mat frame = makeFrame(g, cv::Size(1280, 720), centre, look, rng);
            plain += plainZxingReads(frame, uin);
            // A single run per frame, and the conversion to QImage is part of the time, unlike in
            // positionGrid.
            const auto t = Clock::now();
            const dmx::DecodeOutcome out = decodeWithZxing(toQImage(frame));
            times.push_back(msSince(t));
            // Each frame lands in at most one count. The text is compared before the partial flag,
            // so a partial result with a different text counts as wrong.
            if (out.text.isEmpty()) {
                grids += out.grid.has_value();
            } else if (out.text.toStdString() != uin) {
                ++wrong;
            } else if (out.partial) {
                ++partial;
            } else {
                ++clean;
            }
        }
        std::printf("%-30s 1.4 as is %3d | adapter clean %3d + partial %3d = %3d, wrong %d, "
                    "grid only %3d | median %.1f ms\n",
                    set.name, plain, clean, partial, clean + partial, wrong, grids, median(times));
    }
}

void softDecoder()
{
    std::printf("\n== Soft decoder time per grid (erasure and flip passes on)\n");
    std::mt19937 rng(7);
    const int sizes[] = {DmtxSymbol14x14, DmtxSymbol16x16, DmtxSymbol8x32};
    std::vector<double> decodable, failing;
    for (int i = 0; i < 2000; ++i) {
        const ModuleGrid sym = encode(randomUin(rng), sizes[i % 3]);
        ModuleGrid g = sym;
        QList<float> conf(g.cells.size());
        // Intact cells get a confidence from 0.6 to just under 1.0, clearly above the 0.3 given to
        // flipped cells below.
        for (auto &c : conf)
            c = 0.6f + 0.4f * static_cast<float>(rng() % 1000) / 1000.0f;
        const int flips = (i % 2) ? 4 : 40; // odd: usually decodable; even: hopeless
        for (int k = 0; k < flips; ++k) {
            // Any cell may be hit, the border included, and the same one twice. A second hit
            // restores its value but leaves the low confidence, so flips is an upper limit on
            // wrong cells.
            const int cell = static_cast<int>(rng() % g.cells.size());
            g.cells[cell] ^= 1;
            conf[cell] = 0.3f;
        }
        // Best of three runs: the machine is shared, preemption is not the decoder's cost.
        GridDecodeResult r;
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            const auto t = Clock::now();
            r = decodeModuleGrid(g, &conf, true, true);
            best = std::min(best, msSince(t));
        }
        (r.ok ? decodable : failing).push_back(best);
    }
    // An outcome that never occurred prints no line; this also keeps the mean and the last element
    // from being taken of an empty list.
    const auto report = [](const char *name, const std::vector<double> &v) {
        if (v.empty())
            return;
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (const double x : v)
            sum += x;
        // For 1000 values p99 is the element at index 990. With 100 values or fewer the index is
        // the last one, so p99 equals the maximum.
        std::printf("%-10s n=%3zu mean %.3f ms, median %.3f ms, p99 %.3f ms, max %.3f ms\n", name,
                    v.size(), sum / v.size(), median(v), sorted[sorted.size() * 99 / 100],
                    sorted.back());
    };
    report("decoded", decodable);
    report("refused", failing);
}

void worstCaseFrames()
{
    std::printf("\n== decodeWithZxing on 1920x1080 frames without a symbol\n");
    std::mt19937 rng(11);
    for (const char *kind : {"flat with noise", "busy texture"}) {
        std::vector<double> times;
        for (int i = 0; i < 8; ++i) {
            cv::Mat frame(1080, 1920, CV_8U, cv::Scalar(140));
            if (std::string(kind) == "busy texture") {
                // Overlapping filled rectangles, 4 to 63 px a side, in random greys; OpenCV clips
                // those that reach past the frame.
                for (int k = 0; k < 400; ++k) {
                    const cv::Point p(static_cast<int>(rng() % 1920),
                                      static_cast<int>(rng() % 1080));
                    const cv::Size s(static_cast<int>(4 + rng() % 60),
                                     static_cast<int>(4 + rng() % 60));
                    cv::rectangle(frame, cv::Rect(p, s), cv::Scalar(rng() % 256), -1);
                }
            }
            // An 8-bit matrix cannot hold negative samples, they become 0. This noise therefore
            // only brightens pixels, unlike the one in makeFrame.
            cv::Mat noise(frame.size(), CV_8U);
            cv::randn(noise, 0, 6);
            frame += noise;
            const QImage img = toQImage(frame);
            const auto t = Clock::now();
            decodeWithZxing(img);
            times.push_back(msSince(t));
        }
        std::printf("%-16s median %.1f ms, max %.1f ms\n", kind, median(times),
                    *std::max_element(times.begin(), times.end()));
    }
}

void contrastSweep()
{
    std::printf("\n== Mark contrast, symbol centred on the middle row (1280x720, 16x16, 5 px), "
                "20 frames each\n");
    struct Pair
    {
        int dark, light;
    };
    for (const Pair p : {Pair{30, 220}, Pair{128, 250}, Pair{110, 160}, Pair{135, 165},
                         Pair{145, 165}, Pair{150, 162}}) {
        // The same seed for each pair gives all pairs the same 20 texts and angles, so the rows
        // differ by contrast and by noise, not by placement.
        std::mt19937 rng(3);
        int plain = 0, adapter = 0;
        for (int i = 0; i < 20; ++i) {
            const std::string uin = randomUin(rng);
            Look look;
            look.dark = p.dark;
            look.light = p.light;
            // Kept low so that contrast decides: even the weakest pair, 150 on 162, is 12 levels
            // apart, six times the noise sigma.
            look.noise = 2;
            look.angle = rng() % 360;
            const cv::Mat frame = makeFrame(encode(uin, DmtxSymbol16x16), cv::Size(1280, 720),
                                            cv::Point2d(640, 360), look, rng);
            plain += plainZxingReads(frame, uin);
            adapter += decodeWithZxing(toQImage(frame)).text.toStdString() == uin;
        }
        std::printf("marks %3d on %3d: 1.4 as is %2d/20, adapter %2d/20\n", p.dark, p.light, plain,
                    adapter);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Without an argument 60 frames per set; zero, a negative number or text that is not a number
    // gives 1, so the sets are never empty.
    const int perSet = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    // All sections share OpenCV's noise generator, so reordering them changes the noise in the
    // frames. With hardSets last, a different frame count leaves the other sections' frames as
    // they were.
    softDecoder();
    worstCaseFrames();
    contrastSweep();
    positionGrid();
    hardSets(perSet);
    return 0;
}
