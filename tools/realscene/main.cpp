// realscene: writes an evaluation set of microscope frames for decode_bench.
//
//   realscene OUT_DIR [--seed N] [--items N] [--classes a,b,...] [--size WxH] [--contact 1]
//                     [--jobs N]
//
// Writes OUT_DIR/frames/*.jpg and OUT_DIR/items.jsonl: one line per item with "id", "class",
// "frames", "expected" (empty for negatives), "corners" of the symbol in the first frame and
// "notes". The same seed always gives the same set. For measuring only. --contact 1 also writes
// contact.png: each item's first frame and the symbol's surroundings, for looking them over.

#include "tools/realscene/Scene.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Quotes and backslashes are the only characters escaped, so a"b comes out as "a\"b". The text
// must hold no control characters: a raw newline would split the item's line.
std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The whole first frame and a crop around the symbol, side by side.
cv::Mat contactTile(const realscene::GeneratedItem &item)
{
    // The item must have at least one frame, since front() on an empty vector is undefined.
    const cv::Mat &frame = item.frames.front();
    cv::Mat whole;
    cv::resize(frame, whole, cv::Size(384, 216), 0, 0, cv::INTER_AREA);
    // Without corners, as for negatives, the crop is the middle 400x400: in a 1920x1080 frame it
    // starts at (760, 340).
    cv::Rect box(frame.cols / 2 - 200, frame.rows / 2 - 200, 400, 400);
    if (!item.corners.empty()) {
        const cv::Rect b = cv::boundingRect(item.corners);
        // 1.4 times the longer side plus 20 pixels, in integers: a symbol 100 wide and 80 high
        // gives a square of 160, so 30 pixels show on either side of its width.
        const int side = std::max(b.width, b.height) * 14 / 10 + 20;
        box = cv::Rect(b.x + b.width / 2 - side / 2, b.y + b.height / 2 - side / 2, side, side);
    }
    // Taking a region that reaches outside the frame throws, so the box is clipped first. Near an
    // edge it may then stop being square, and the resize below stretches it.
    box &= cv::Rect(0, 0, frame.cols, frame.rows);
    cv::Mat crop;
    cv::resize(frame(box), crop, cv::Size(216, 216), 0, 0, cv::INTER_AREA);
    cv::Mat tile;
    // hconcat needs equal heights and types: both parts are 216 high, which makes a tile 600x216.
    cv::hconcat(whole, crop, tile);
    cv::putText(tile, item.id, cv::Point(4, 14), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                cv::Scalar(0, 255, 255), 1);
    return tile;
}

int usage()
{
    std::fprintf(stderr, "usage: realscene OUT_DIR [--seed N] [--items N] [--classes a,b,...] "
                         "[--size WxH]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::filesystem::path out = argv[1];
    std::uint64_t seed = 2025;
    int items = 20;
    cv::Size size(1920, 1080);
    bool contact = false;
    int jobs = 1;
    std::vector<realscene::SceneClass> classes = realscene::allClasses();
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes a value, so a trailing one without it ends in the usage text.
        if (i + 1 >= argc)
            return usage();
        const std::string v = argv[++i];
        if (a == "--seed") {
            seed = std::strtoull(v.c_str(), nullptr, 10);
        } else if (a == "--items") {
            items = std::atoi(v.c_str());
        } else if (a == "--jobs") {
            // At least one, because the batch loop advances by this number and would never end
            // with zero.
            jobs = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--contact") {
            contact = v == "1";
        } else if (a == "--size") {
            if (std::sscanf(v.c_str(), "%dx%d", &size.width, &size.height) != 2)
                return usage();
        } else if (a == "--classes") {
            // The list replaces the default of all classes, and a repeated option replaces the
            // earlier list.
            classes.clear();
            std::stringstream list(v);
            std::string name;
            while (std::getline(list, name, ',')) {
                const auto cls = realscene::classFromName(name);
                if (!cls) {
                    std::fprintf(stderr, "unknown class %s\n", name.c_str());
                    return 2;
                }
                classes.push_back(*cls);
            }
        } else {
            return usage();
        }
    }
    // Also creates OUT_DIR itself; neither the stream nor imwrite makes missing directories.
    std::filesystem::create_directories(out / "frames");
    std::ofstream lines(out / "items.jsonl");
    int written = 0;
    std::vector<cv::Mat> tiles;
    std::vector<std::pair<realscene::SceneClass, int>> tasks;
    for (const realscene::SceneClass cls : classes)
        for (int index = 0; index < items; ++index)
            tasks.emplace_back(cls, index);
    // Items are independent and seeded by (class, index): render a few at once, write in order.
    for (size_t first = 0; first < tasks.size(); first += size_t(jobs)) {
        // One batch of threads: ten tasks with four jobs run as 0-3, 4-7 and 8-9, and the next
        // batch starts only when this one is written out.
        std::vector<std::future<std::optional<realscene::GeneratedItem>>> running;
        for (size_t k = first; k < std::min(tasks.size(), first + size_t(jobs)); ++k)
            running.push_back(std::async(std::launch::async, [&, k] {
                // k is captured by value because the loop changes it while the threads run; tasks,
                // seed and size are shared by reference and only read.
                return realscene::generateItem(tasks[k].first, tasks[k].second, seed, size);
            }));
        for (auto &future : running) {
            // Waits in launch order whichever thread finishes first, so the lines keep the task
            // order for any number of jobs. An exception from the thread is rethrown here.
            const auto item = future.get();
            if (!item)
                continue;
            std::string frames;
            for (size_t k = 0; k < item->frames.size(); ++k) {
                // Relative to OUT_DIR, so the set can be moved as a whole. Ids must differ between
                // items, or later frames overwrite earlier ones.
                const std::string name = "frames/" + item->id + "_" + std::to_string(k) + ".jpg";
                cv::imwrite((out / name).string(), item->frames[k], {cv::IMWRITE_JPEG_QUALITY, 95});
                frames += (k ? "," : "") + jsonString(name);
            }
            std::string corners;
            for (size_t k = 0; k < item->corners.size(); ++k)
                corners += (k ? ",[" : "[") + std::to_string(item->corners[k].x) + "," +
                           std::to_string(item->corners[k].y) + "]";
            lines << "{\"id\":" << jsonString(item->id) << ",\"class\":" << jsonString(item->cls)
                  << ",\"frames\":[" << frames << "],\"expected\":" << jsonString(item->expected)
                  << ",\"corners\":[" << corners << "],\"notes\":" << jsonString(item->notes)
                  << "}\n";
            // Keeps the finished items on file if a later one ends the program.
            lines.flush();
            if (contact)
                tiles.push_back(contactTile(*item));
            ++written;
        }
    }
    if (!tiles.empty()) {
        std::vector<cv::Mat> rows;
        for (size_t i = 0; i < tiles.size(); i += 3) {
            std::vector<cv::Mat> row(tiles.begin() + long(i),
                                     tiles.begin() + long(std::min(i + 3, tiles.size())));
            // Black tiles fill the last row, since vconcat needs equal widths: seven tiles give
            // rows of 3, 3 and 1 plus two blanks.
            while (row.size() < 3)
                row.push_back(cv::Mat::zeros(tiles.front().size(), tiles.front().type()));
            cv::Mat joined;
            cv::hconcat(row, joined);
            rows.push_back(joined);
        }
        cv::Mat sheet;
        cv::vconcat(rows, sheet);
        cv::imwrite((out / "contact.png").string(), sheet);
    }
    std::printf("%d items in %s\n", written, (out / "items.jsonl").c_str());
    // A run that produced no item counts as failed, for example with --items 0; command-line
    // errors return 2 instead.
    return written > 0 ? 0 : 1;
}
