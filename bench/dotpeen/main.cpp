// Read rate and time of the DotPeen strategy on a synthetic dot-peen set of 1920x1080 frames:
// symbols of the three sizes at several scales, angles and polarities, on brushed, noisy,
// unevenly lit metal, some inside a round eyepiece field, plus negatives (bare metal, rivet
// grids, a finder around random dots).
//
// A second set comes from the independent scene generator (bench/scenes): cone-shaped pits shaded
// under a key light and a ring light, both polarities, all three shapes, and its negatives.
//
//   bench_dotpeen [--set ours|scenes|both] [--per-class K] [N]
//                 N frames of our renderer (default 120), K frames per shape and polarity of the
//                 scene generator (default 8); each read with a 40 ms budget and without
//   bench_dotpeen --write-set DIR [--set ...] [N]   write the frames as PNG with ITEMS.jsonl
//   bench_dotpeen --items FILE.jsonl [--class NAME]  the first frame of each item of a decode
//                 benchmark items file (negatives: an empty "expected"), or of a written set
//   --seed S      scene generator seed; --trace [--budget MS]: per frame its symbol's centre
//                 and side, then the text read and the CPU time; on stderr the expected
//                 modules (row-major, standard orientation) to compare sampled grids with
//   --budget-only only the reads with the 40 ms budget, or with --budget MS (0: no limit); no
//                 whole-frame locator timing
//   --group TEXT  only the frames whose group contains TEXT (e.g. "bright", "8x32 dark")
//   The budget runs on the thread's CPU time.

#include "decoder/DotPeenStrategy.h"
#include "vision/DotPeenLocator.h"
#include "vision/DotPeenRegions.h"

#include "bench/scenes/SceneGenerator.h"
#include "common/DotPeenRenderer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace dotpeen_test;

namespace {

struct Frame
{
    QImage image;
    std::string expected; // empty for a negative
    std::string group;
    bool field = false;               // inside a round eyepiece field of view
    std::vector<cv::Point2f> corners; // symbol corners, when known
};

// CPU time of this thread: the machine the benchmark runs on may be shared, wall time is not.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

QImage toImage(const cv::Mat &grey)
{
    QImage image(grey.cols, grey.rows, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.rows; ++y)
        std::memcpy(image.scanLine(y), grey.ptr(y), size_t(grey.cols));
    return image;
}

std::string randomUin(std::mt19937 &rng)
{
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += char('0' + rng() % 10);
    return s;
}

Frame makeFrame(int index, std::mt19937 &rng)
{
    const cv::Size size(1920, 1080);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Style style;
    style.seed = unsigned(1000 + index);
    style.angleDeg = unit(rng) * 360.0;
    style.noise = 1.0 + 2.0 * unit(rng);
    style.texture = 1.0 + 5.0 * unit(rng);
    style.shading = 20.0 + 40.0 * unit(rng);
    style.blurSigma = 0.7 + 0.8 * unit(rng);
    style.perspective = 0.03 * unit(rng);
    style.missing = unit(rng) < 0.3 ? 0.03 : 0.0;
    style.extraDots = unit(rng) < 0.3 ? 4 : 0;
    const bool bright = unit(rng) < 0.2;
    style.polarity = bright ? 1 : -1;
    style.groundLevel = bright ? 70.0 : 140.0 + 40.0 * unit(rng);
    const cv::Point2f centre(float(700 + 520 * unit(rng)), float(380 + 320 * unit(rng)));

    Frame frame;
    const int kind = index % 10;
    cv::Mat modules;
    if (kind < 8) {
        static const DmtxSymbolSize sizes[] = {DmtxSymbol14x14, DmtxSymbol14x14, DmtxSymbol16x16,
                                               DmtxSymbol8x32};
        const DmtxSymbolSize symbolSize = sizes[kind % 4];
        frame.expected = randomUin(rng);
        modules = encodeModules(frame.expected, symbolSize);
        style.pitch = symbolSize == DmtxSymbol16x16 ? 9.0 + 4.0 * unit(rng) : 8.5 + 4.0 * unit(rng);
        frame.group = std::to_string(modules.rows) + "x" + std::to_string(modules.cols) +
                      (bright ? " bright" : " dark");
        modules = turned(modules, int(rng() % 4));
    } else if (kind == 8) {
        modules = cv::Mat::zeros(14, 14, CV_8U);
        frame.group = "negative metal";
    } else {
        modules = (index / 10) % 2 ? cv::Mat::ones(16, 16, CV_8U)
                                   : encodeModules(randomUin(rng), DmtxSymbol14x14);
        if (!((index / 10) % 2))
            for (int r = 1; r < 13; ++r)
                for (int c = 1; c < 13; ++c)
                    modules.at<uchar>(r, c) = rng() % 2;
        frame.group = "negative rivets/finder";
    }
    Rendered r = renderSymbol(modules, size, centre, style);
    if (index % 3 == 0) {
        // A round eyepiece field around the symbol.
        cv::Mat mask = cv::Mat::zeros(size, CV_8U);
        cv::circle(mask, cv::Point(960, 540), 520, cv::Scalar(255), cv::FILLED);
        r.image.setTo(cv::Scalar(15), mask == 0);
        frame.field = true;
    }
    frame.image = toImage(r.image);
    return frame;
}

struct Tally
{
    int frames = 0;
    int reads = 0;
    int wrong = 0;
    int partials = 0;
};

// The reader runs in a long-lived process: its first frames there pay once for what a fresh
// process sets up on first use (OpenCV's dispatch and kernels, the reused buffers). A few frames
// of our renderer, read before any timing, keep that cost out of the figures.
void warmUp()
{
    std::mt19937 rng(97);
    for (int i = 0; i < 4; ++i)
        decodeDotPeen(makeFrame(i, rng).image, 0, threadCpuMs);
}

void report(const std::string &title, qint64 budget, const std::vector<Frame> &frames)
{
    std::map<std::string, Tally> groups;
    std::vector<double> times, cpu, fieldCpu, wholeCpu;
    int overBudget = 0;
    for (const Frame &f : frames) {
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadCpuMs();
        // The budget runs on this thread's CPU time: on a shared machine wall time would
        // measure the other loads, not the reader.
        const dmx::DecodeOutcome out = decodeDotPeen(f.image, budget, threadCpuMs);
        cpu.push_back(threadCpuMs() - cpuStart);
        (f.field ? fieldCpu : wholeCpu).push_back(cpu.back());
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        overBudget += budget > 0 && times.back() > double(budget);
        Tally &t = groups[f.group];
        ++t.frames;
        if (!out.text.isEmpty()) {
            if (out.text.toStdString() == f.expected)
                ++t.reads;
            else
                ++t.wrong;
        } else if (out.grid) {
            ++t.partials;
        }
    }
    std::printf("\n== %s (budget %lld ms), %zu frames 1920x1080\n", title.c_str(),
                (long long)budget, frames.size());
    for (auto *v : {&times, &cpu}) {
        std::sort(v->begin(), v->end());
        const double mean = std::accumulate(v->begin(), v->end(), 0.0) / double(v->size());
        std::printf("%s per frame: mean %.1f ms, p50 %.1f, p95 %.1f, max %.1f\n",
                    v == &times ? "wall time" : "CPU time ", mean, (*v)[v->size() / 2],
                    (*v)[std::min(v->size() - 1, v->size() * 95 / 100)], v->back());
    }
    for (auto *v : {&fieldCpu, &wholeCpu}) {
        if (v->empty())
            continue;
        std::sort(v->begin(), v->end());
        std::printf("  CPU time, %s: median %.1f ms, max %.1f\n",
                    v == &fieldCpu ? "eyepiece field (searched in its square)" : "whole frame",
                    (*v)[v->size() / 2], v->back());
    }
    if (budget > 0)
        std::printf("frames over the budget (wall): %d (the budget itself runs on CPU time)\n",
                    overBudget);
    Tally all;
    for (const auto &[name, t] : groups) {
        std::printf("  %-24s %3d frames  read %3d  wrong %d  partial grid %d\n", name.c_str(),
                    t.frames, t.reads, t.wrong, t.partials);
        if (name.rfind("negative", 0) != 0) {
            all.frames += t.frames;
            all.reads += t.reads;
        }
        all.wrong += t.wrong;
    }
    std::printf("  symbols read %d of %d (%.0f%%), wrong readings %d\n", all.reads, all.frames,
                100.0 * all.reads / std::max(all.frames, 1), all.wrong);
}

int writeSet(const QString &dir, const std::vector<Frame> &frames)
{
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(dir));
        return 1;
    }
    QFile items(QDir(dir).filePath("ITEMS.jsonl"));
    if (!items.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    for (size_t i = 0; i < frames.size(); ++i) {
        const QString name = QString("dotpeen_%1.png").arg(i, 3, 10, QChar('0'));
        if (!frames[i].image.save(QDir(dir).filePath(name)))
            return 1;
        QJsonObject item{
            {"id", QString("%1 %2").arg(i).arg(QString::fromStdString(frames[i].group))},
            {"frames", QJsonArray{name}}};
        // A negative says so with an empty expectation.
        item.insert("expected", QString::fromStdString(frames[i].expected));
        item.insert("group", QString::fromStdString(frames[i].group));
        items.write(QJsonDocument(item).toJson(QJsonDocument::Compact) + "\n");
    }
    std::printf("%zu frames written to %s\n", frames.size(), qPrintable(dir));
    return 0;
}

std::vector<Frame> sceneFrames(int perClass, unsigned seed)
{
    scenegen::DotPeenSetOptions options;
    if (seed)
        options.seed = seed;
    options.itemsPerClass = perClass;
    options.negativesPerKind = std::max(2, perClass / 2);
    std::vector<Frame> frames;
    for (scenegen::SceneItem &item : scenegen::dotPeenSet(options)) {
        Frame f;
        f.image = toImage(item.image);
        f.expected = item.expected;
        f.group = item.group;
        f.corners = item.corners;
        frames.push_back(std::move(f));
    }
    return frames;
}

// Frames of an items file of the decode benchmark (one JSON object a line: "frames" relative to
// the file, "expected", "class"); only the first frame of each item.
std::vector<Frame> itemFrames(const QString &path, const QString &onlyClass)
{
    std::vector<Frame> frames;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return frames;
    const QDir base = QFileInfo(path).dir();
    while (!file.atEnd()) {
        const QJsonObject item = QJsonDocument::fromJson(file.readLine()).object();
        const QString cls = item.value("class").toString();
        if (!onlyClass.isEmpty() && cls != onlyClass)
            continue;
        const QJsonArray names = item.value("frames").toArray();
        if (names.isEmpty())
            continue;
        Frame f;
        f.image = QImage(base.filePath(names.first().toString()))
                      .convertToFormat(QImage::Format_Grayscale8);
        if (f.image.isNull())
            continue;
        f.expected = item.value("expected").toString().toStdString();
        // Dot-peened items by shape and polarity, the rest by class.
        const QString notes = item.value("notes").toString();
        f.group = (f.expected.empty() ? "negative " : "") +
                  (cls == "dot_peen" && !notes.isEmpty() ? "dot_peen " + notes : cls).toStdString();
        if (item.contains("group")) // a set this benchmark wrote
            f.group = item.value("group").toString().toStdString();
        frames.push_back(std::move(f));
    }
    return frames;
}

} // namespace

int main(int argc, char **argv)
{
    // The reader runs in a long-lived process whose heap has long grown. A fresh process that
    // only loads files would map every large buffer anew and count its page faults as reading
    // time; the scene generator's own frees happen to warm the heap, file sets do not.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    QCoreApplication app(argc, argv);
    cv::setNumThreads(1); // as the application runs OpenCV
    QString setDir;
    QString which = "both";
    QString itemsPath, itemsClass;
    int perClass = 8;
    int count = 120;
    unsigned seed = 0;
    bool trace = false;
    bool budgetOnly = false;
    std::string onlyGroup;
    qint64 traceBudget = 40;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--write-set" && i + 1 < args.size())
            setDir = args[++i];
        else if (args[i] == "--items" && i + 1 < args.size())
            itemsPath = args[++i];
        else if (args[i] == "--class" && i + 1 < args.size())
            itemsClass = args[++i];
        else if (args[i] == "--set" && i + 1 < args.size())
            which = args[++i];
        else if (args[i] == "--seed" && i + 1 < args.size())
            seed = args[++i].toUInt();
        else if (args[i] == "--budget" && i + 1 < args.size())
            traceBudget = args[++i].toLongLong();
        else if (args[i] == "--trace")
            trace = true;
        else if (args[i] == "--budget-only")
            budgetOnly = true;
        else if (args[i] == "--group" && i + 1 < args.size())
            onlyGroup = args[++i].toStdString();
        else if (args[i] == "--per-class" && i + 1 < args.size())
            perClass = std::max(1, args[++i].toInt());
        else
            count = std::max(10, args[i].toInt());
    }
    std::vector<std::pair<std::string, std::vector<Frame>>> sets;
    if (!itemsPath.isEmpty())
        which = "items";
    if (which == "items")
        sets.emplace_back("items", itemFrames(itemsPath, itemsClass));
    if (which == "ours" || which == "both") {
        std::mt19937 rng(20261214);
        std::vector<Frame> frames;
        frames.reserve(size_t(count));
        for (int i = 0; i < count; ++i)
            frames.push_back(makeFrame(i, rng));
        sets.emplace_back("our renderer", std::move(frames));
    }
    if (which == "scenes" || which == "both")
        sets.emplace_back("scene generator", sceneFrames(perClass, seed));
    if (!onlyGroup.empty())
        for (auto &[name, frames] : sets)
            frames.erase(std::remove_if(frames.begin(), frames.end(),
                                        [&onlyGroup](const Frame &f) {
                                            return f.group.find(onlyGroup) == std::string::npos;
                                        }),
                         frames.end());
    if (!setDir.isEmpty()) {
        std::vector<Frame> all;
        for (auto &[name, frames] : sets)
            all.insert(all.end(), frames.begin(), frames.end());
        return writeSet(setDir, all);
    }

    warmUp();
    if (trace) {
        for (const auto &[name, frames] : sets)
            for (size_t i = 0; i < frames.size(); ++i) {
                const Frame &f = frames[i];
                cv::Point2f c(0, 0);
                for (const cv::Point2f &p : f.corners)
                    c += p * (1.0f / float(f.corners.size()));
                std::printf("=== %.1f %s #%zu %s centre %.0f,%.0f side %.0f\n", threadCpuMs(),
                            name.c_str(), i, f.group.c_str(), c.x, c.y,
                            f.corners.size() == 4 ? cv::norm(f.corners[1] - f.corners[0]) : 0.0);
                std::fflush(stdout);
                if (!f.expected.empty()) {
                    const DmtxSymbolSize sz = f.group.rfind("14x14", 0) == 0   ? DmtxSymbol14x14
                                              : f.group.rfind("16x16", 0) == 0 ? DmtxSymbol16x16
                                                                               : DmtxSymbol8x32;
                    const cv::Mat m = encodeModules(f.expected, sz);
                    std::string bits;
                    for (int r = 0; r < m.rows; ++r)
                        for (int c = 0; c < m.cols; ++c)
                            bits += char('0' + m.at<uchar>(r, c));
                    std::fprintf(stderr, "    expect %dx%d %s\n", m.rows, m.cols, bits.c_str());
                }
                std::fflush(stdout);
                const dmx::DecodeOutcome out = decodeDotPeen(f.image, traceBudget, threadCpuMs);
                std::printf("  -> %.1f %s (%s)\n", threadCpuMs(), qPrintable(out.text),
                            out.text.toStdString() == f.expected ? "ok" : "miss");
            }
        return 0;
    }
    for (const auto &[name, frames] : sets) {
        if (budgetOnly) {
            report(name + (traceBudget > 0 ? ", budget" : ", no time limit"), traceBudget, frames);
            continue;
        }
        // The locator on the whole frame.
        std::vector<double> locateCpu, regionsCpu;
        for (size_t i = 0; i < std::min<size_t>(frames.size(), 20); ++i) {
            const QImage &img = frames[i].image;
            const cv::Mat view(img.height(), img.width(), CV_8UC1,
                               const_cast<uchar *>(img.constBits()), size_t(img.bytesPerLine()));
            const double cpuStart = threadCpuMs();
            findDotPeenCandidates(view);
            locateCpu.push_back(threadCpuMs() - cpuStart);
            const double regionsStart = threadCpuMs();
            findDotPeenRegions(view, 4);
            regionsCpu.push_back(threadCpuMs() - regionsStart);
        }
        std::sort(locateCpu.begin(), locateCpu.end());
        std::sort(regionsCpu.begin(), regionsCpu.end());
        std::printf("\n#### %s: findDotPeenCandidates on a whole frame: CPU median %.1f ms "
                    "(max %.1f)\n",
                    name.c_str(), locateCpu[locateCpu.size() / 2], locateCpu.back());
        std::printf("findDotPeenRegions (the windowed search's first step): CPU median %.1f ms "
                    "(max %.1f)\n",
                    regionsCpu[regionsCpu.size() / 2], regionsCpu.back());
        report(name + ", product budget", 40, frames);
        report(name + ", no time limit", 0, frames);
    }
    return 0;
}
