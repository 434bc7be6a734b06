#include "UinScenes.h"

#include "vision/NeuralDataMatrixDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

// The trained networks on scenes from the test renderer (not the training generator). The full
// figures come from bench/neural_bench; this keeps a small set and generous bounds.
TEST(NeuralShippedModels, ReadRenderedScenesWithoutWrongReadsOrFalseReads)
{
    NeuralDataMatrixDetector detector{NeuralDetectorConfig{}};
    if (!detector.isReady())
        GTEST_SKIP() << "trained models are not built in";

    int correct = 0, wrong = 0;
    std::vector<double> latencies;
    const auto scenes = uinscene::evaluationSet(7, 6, cv::Size(1280, 720));
    for (const uinscene::Scene &scene : scenes) {
        const NeuralDetectionResult result = detector.processFrame(scene.image, cv::Rect());
        latencies.push_back(result.latencyMs);
        if (result.decoded)
            (result.text == scene.uin ? correct : wrong) += 1;
    }
    int falseReads = 0;
    for (const uinscene::Scene &scene : uinscene::negativeSet(8, 4, cv::Size(1280, 720)))
        falseReads += detector.processFrame(scene.image, cv::Rect()).decoded ? 1 : 0;

    // The full read rate is the benchmark's; here only a floor that catches a broken pipeline
    // (the shipped weights read 4 of these 6). A wrong or invented UIN is a fault whatever
    // the weights.
    std::sort(latencies.begin(), latencies.end());
    RecordProperty("decoded", correct);
    RecordProperty("median_ms", static_cast<int>(latencies[latencies.size() / 2]));
    std::printf("shipped models: %d of %zu scenes read\n", correct, scenes.size());
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(falseReads, 0);
    EXPECT_GE(correct, 3);
    EXPECT_LT(latencies.back(), 1500.0); // a ceiling only; speed is measured by the benchmark
}
