// Forward-pass latency of the two embedded networks, single-threaded as the scanner runs them.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

void bench(const char *resource, const char *input, int side,
           const std::vector<std::string> &outputs)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) {
        std::printf("%s: missing\n", resource);
        return;
    }
    const QByteArray bytes = file.readAll();
    cv::dnn::Net net =
        cv::dnn::readNetFromONNX(bytes.constData(), static_cast<size_t>(bytes.size()));
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    cv::Mat blob(std::vector<int>{1, 1, side, side}, CV_32F);
    cv::randu(blob, 0.0, 1.0);
    std::vector<double> ms;
    std::vector<cv::Mat> out;
    for (int i = 0; i < 220; ++i) {
        QElapsedTimer timer;
        timer.start();
        net.setInput(blob, input);
        net.forward(out, outputs);
        if (i >= 20)
            ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s: median %.2f ms, p95 %.2f ms\n", resource, ms[ms.size() / 2],
                ms[ms.size() * 95 / 100]);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    cv::setNumThreads(1);
    bench(":/models/jewel_corner_mv3.onnx", "input_image", 192, {"corner_coords", "corner_conf"});
    bench(":/models/jewel_grid_cnn.onnx", "rectified_patch", 128,
          {"shape_logits", "grid_14x14", "grid_16x16", "grid_8x32"});
    return 0;
}
