// Writes a set of microscope scenes for decode_bench (see ScopeSceneSet.h).

#include "bench/scenes/ScopeSceneSet.h"

#include "bench/scenes/ScopeScene.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace scenegen::scope {
namespace {

// Renders a set of generated scenes to disk: JPEG frames, one JSON line per item and, on request,
// a contact sheet. writeScopeSet turns the chosen classes into a flat list of class and index
// tasks, runs generateItem on them in batches of threads, and takes the results in task order on
// the calling thread. The output stream, the tile list and the count are touched only there, so
// they need no lock. The helpers quote strings for the JSON lines and build an item's tile while
// its frames are still in memory.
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
cv::Mat contactTile(const GeneratedItem &item)
{
    const cv::Mat &frame = item.frames.front();
    cv::Mat whole;
    cv::resize(frame, whole, cv::Size(384, 216), 0, 0, cv::INTER_AREA);
    cv::Rect box(frame.cols / 2 - 200, frame.rows / 2 - 200, 400, 400);
    if (!item.corners.empty()) {
        const cv::Rect b = cv::boundingRect(item.corners);
        // The longer side plus 40 percent and 20 pixels leaves a margin around the symbol: a 100
        // by 60 bounding box gives a side of 160.
        const int side = std::max(b.width, b.height) * 14 / 10 + 20;
        box = cv::Rect(b.x + b.width / 2 - side / 2, b.y + b.height / 2 - side / 2, side, side);
    }
    // Near an edge the box can reach outside the frame, where frame(box) would throw. A clipped
    // box may no longer be square, and the resize then stretches the crop.
    box &= cv::Rect(0, 0, frame.cols, frame.rows);
    cv::Mat crop;
    cv::resize(frame(box), crop, cv::Size(216, 216), 0, 0, cv::INTER_AREA);
    cv::Mat tile;
    cv::hconcat(whole, crop, tile);
    cv::putText(tile, item.id, cv::Point(4, 14), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                cv::Scalar(0, 255, 255), 1);
    return tile;
}

} // namespace

int writeScopeSet(const ScopeSetOptions &options)
{
    const std::filesystem::path out = options.directory;
    std::vector<SceneClass> classes;
    if (options.classes.empty()) {
        classes = allClasses();
    } else {
        for (const std::string &name : options.classes) {
            const auto cls = classFromName(name);
            // One unknown name ends the call before any folder or file is created.
            if (!cls) {
                std::fprintf(stderr, "unknown scene class %s\n", name.c_str());
                return -1;
            }
            classes.push_back(*cls);
        }
    }
    std::error_code error;
    std::filesystem::create_directories(out / "frames", error);
    // Opening truncates an items.jsonl from an earlier run, while old files in frames stay unless
    // a new one has the same name.
    std::ofstream lines(out / "items.jsonl");
    if (error || !lines)
        return -1;
    int written = 0;
    std::vector<cv::Mat> tiles;
    std::vector<std::pair<SceneClass, int>> tasks;
    for (const SceneClass cls : classes)
        for (int index = 0; index < options.items; ++index)
            tasks.emplace_back(cls, index);
    // At least 1, since the batch loop below advances by this amount and would never end with 0.
    const size_t jobs = size_t(std::max(1, options.jobs));
    // Items are independent and seeded by (class, index): render a few at once, write in order.
    for (size_t first = 0; first < tasks.size(); first += jobs) {
        std::vector<std::future<std::optional<GeneratedItem>>> running;
        // With 10 tasks and 4 jobs the batches hold 4, 4 and 2. The lambda copies k because the
        // loop changes it while the threads run.
        for (size_t k = first; k < std::min(tasks.size(), first + jobs); ++k)
            running.push_back(std::async(std::launch::async, [&, k] {
                return generateItem(tasks[k].first, tasks[k].second, options.seed,
                                    options.frameSize);
            }));
        for (auto &future : running) {
            // Waits in launch order, so the lines come out in the same order for any number of
            // jobs.
            const auto item = future.get();
            // A task without an item gets no line and is not counted, so the result can be below
            // classes times items.
            if (!item)
                continue;
            std::string frames;
            for (size_t k = 0; k < item->frames.size(); ++k) {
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
            // Hands over each finished line at once, so a run that is cut short keeps the items
            // before it.
            lines.flush();
            if (options.contactSheet)
                tiles.push_back(contactTile(*item));
            ++written;
        }
    }
    if (options.contactSheet && !tiles.empty()) {
        std::vector<cv::Mat> rows;
        for (size_t i = 0; i < tiles.size(); i += 3) {
            std::vector<cv::Mat> row(tiles.begin() + long(i),
                                     tiles.begin() + long(std::min(i + 3, tiles.size())));
            // vconcat needs rows of equal width, so black tiles fill the last one: 7 tiles make
            // three rows with two blanks.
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
    return written;
}

} // namespace scenegen::scope
