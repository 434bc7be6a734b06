// optics_scenes: writes decode_bench item files of hand-held jewelry under a USB microscope.
//
//   optics_scenes DIR [--items N] [--seed N] [--classes a,b] [--jobs N]

#include "bench/optics/Render.h"
#include "bench/optics/Scene.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options
{
    // Empty means no directory was given, which parse rejects.
    std::filesystem::path dir;
    int items = 24;
    uint64_t seed = 1;
    std::vector<std::string> classes;
    int jobs = 2;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: optics_scenes DIR [--items N] [--seed N] [--classes a,b] [--jobs N]\n"
                 "Writes DIR/items.jsonl and DIR/frames/: N items per class of microscope frames.\n"
                 "Classes:");
    for (const std::string &c : optics::classNames())
        std::fprintf(stderr, " %s", c.c_str());
    std::fprintf(stderr, "\n");
}

// Fills o and returns false when the usage text should be shown. A value option in last place
// fails the hasValue test, starts with a dash and so ends in the final else, as does a second
// directory.
bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--items" && hasValue)
            o.items = std::atoi(argv[++i]);
        else if (a == "--seed" && hasValue)
            o.seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--jobs" && hasValue)
            o.jobs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--classes" && hasValue) {
            // Empty entries are skipped: "a,,b" gives a and b.
            std::stringstream list(argv[++i]);
            for (std::string c; std::getline(list, c, ',');)
                if (!c.empty())
                    o.classes.push_back(c);
        } else if (!a.empty() && a[0] != '-' && o.dir.empty())
            o.dir = a;
        else
            return false;
    }
    if (o.classes.empty())
        o.classes = optics::classNames();
    // makeScene accepts only names from classNames(), so unknown ones stop the run before anything
    // is written.
    for (const std::string &c : o.classes)
        if (std::find(optics::classNames().begin(), optics::classNames().end(), c) ==
            optics::classNames().end()) {
            std::fprintf(stderr, "unknown class %s\n", c.c_str());
            return false;
        }
    // atoi turns a non-number into 0, so "--items x" is refused here.
    return !o.dir.empty() && o.items > 0;
}

// Scrambles 64 bits reversibly: the addition, the xor-shifts and the odd multipliers can each be
// undone, so two different inputs never give the same output.
uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Independent of which other classes are written, so a filtered set holds the same items.
uint64_t itemSeed(uint64_t seed, const std::string &cls, int index)
{
    uint64_t h = 1469598103934665603ULL;
    // The cast to uint8_t keeps the hash the same whether char is signed or not.
    for (char ch : cls)
        h = (h ^ uint64_t(uint8_t(ch))) * 1099511628211ULL;
    // The index enters before the last mix, so two items of one class cannot share a seed. The
    // item count plays no part: item 3 is the same with --items 5 as with 24.
    return mix(mix(seed) ^ mix(h) ^ uint64_t(index));
}

struct Job
{
    std::string cls;
    int index = 0;
};

// Renders one item, writes its frames and returns its JSON line. The generator is local and seeded
// per item, so the result does not depend on which thread runs it or when.
std::string writeItem(const Options &o, const Job &job)
{
    optics::Rng rng(itemSeed(o.seed, job.cls, job.index));
    const optics::Scene scene = optics::makeScene(job.cls, job.index, rng);
    char id[96];
    std::snprintf(id, sizeof id, "%s-%04d", job.cls.c_str(), job.index);
    const std::vector<cv::Mat> frames = optics::renderFrames(scene);
    std::filesystem::create_directories(o.dir / "frames" / id);
    std::string list;
    for (size_t f = 0; f < frames.size(); ++f) {
        // The path is relative to DIR, as it goes into items.jsonl, and is joined to DIR just for
        // writing.
        const std::string name =
            "frames/" + std::string(id) + "/f" + std::to_string(f) + (scene.png ? ".png" : ".jpg");
        std::vector<int> params;
        if (!scene.png)
            params = {cv::IMWRITE_JPEG_QUALITY, scene.jpegQuality};
        if (!cv::imwrite((o.dir / name).string(), frames[f], params))
            throw std::runtime_error("cannot write " + name);
        list += (f ? ",\"" : "\"") + name + "\"";
    }
    return "{\"id\":\"" + std::string(id) + "\",\"frames\":[" + list + "],\"expected\":\"" +
           scene.expected + "\",\"class\":\"" + job.cls + "\"}";
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    // The workers below already run in parallel; OpenCV's own threads would compete with them for
    // cores.
    cv::setNumThreads(1);
    std::vector<Job> jobs;
    for (const std::string &cls : o.classes)
        for (int i = 0; i < o.items; ++i)
            jobs.push_back({cls, i});
    // One slot per job, sized before the threads start: workers fill different elements without a
    // lock, and the file keeps job order whatever finishes first.
    std::vector<std::string> lines(jobs.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errMutex;
    std::vector<std::thread> workers;
    for (int w = 0; w < o.jobs; ++w)
        workers.emplace_back([&] {
            // The atomic increment gives each index to one worker. After a failure no new job
            // starts, but those already running finish.
            for (size_t i = next++; i < jobs.size() && !failed; i = next++) {
                try {
                    lines[i] = writeItem(o, jobs[i]);
                } catch (const std::exception &e) {
                    // An exception leaving the thread function would end the process, so it is
                    // reported here and passed on through failed.
                    std::lock_guard lock(errMutex);
                    std::fprintf(stderr, "%s-%d: %s\n", jobs[i].cls.c_str(), jobs[i].index,
                                 e.what());
                    failed = true;
                }
            }
        });
    for (std::thread &t : workers)
        t.join();
    if (failed)
        return 1;
    // Reached only when all jobs succeeded, so a failed run leaves its frames but writes no new
    // item list.
    std::ofstream out(o.dir / "items.jsonl", std::ios::trunc);
    for (const std::string &line : lines)
        out << line << '\n';
    // Closing flushes the buffer, so a late write error still shows in the test below.
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (o.dir / "items.jsonl").string().c_str());
        return 1;
    }
    std::printf("%zu items in %s\n", lines.size(), (o.dir / "items.jsonl").string().c_str());
    return 0;
}
