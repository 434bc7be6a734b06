/*
 * Runs the image preparation functions on fixture pictures and compares the results with outputs
 * stored beside them. For each fixture name it loads the picture, checks the flattened image and
 * both merge modes pixel by pixel, then checks the selected region and the bright flag against
 * regions.json. A change that moves a pixel by more than one grey level, or the region at all,
 * fails here until the stored outputs follow.
 */
#include "vision/DetectionRegion.h"
#include "vision/SymbolImage.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

// The training tools (tools/models/ports.py) re-implement the image steps that feed the
// networks; they must agree with these functions or the models learn a different input.
// Fixtures and expected outputs are written by tools/models/make_port_fixtures.py.

namespace {

const std::string kDir = std::string(QUORVANTA_TEST_DATA_DIR) + "/vision/ports/";

cv::Mat load(const std::string &name)
{
    return cv::imread(kDir + name, cv::IMREAD_GRAYSCALE);
}

// Gives the largest difference over all pixels. 256 lies beyond any 8-bit difference, so a size or
// type mismatch fails every limit; a missing expected file does too, because imread returns an
// empty image for it.
int maxDifference(const cv::Mat &a, const cv::Mat &b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return 256;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    double worst = 0;
    cv::minMaxLoc(diff, nullptr, &worst);
    return static_cast<int>(worst);
}

class PythonPortParity : public ::testing::TestWithParam<const char *>
{};

} // namespace

TEST_P(PythonPortParity, ImageStepsMatchWithinOneGreyLevel)
{
    const std::string name = GetParam();
    const cv::Mat image = load(name + ".png");
    ASSERT_FALSE(image.empty()) << name;

    EXPECT_LE(maxDifference(normalizeIllumination(image), load(name + ".normalized.png")), 1);
    EXPECT_LE(maxDifference(mergeModulesForDetection(image, 0), load(name + ".merged0.png")), 1);
    EXPECT_LE(maxDifference(mergeModulesForDetection(image, 1), load(name + ".merged1.png")), 1);

    QFile file(QString::fromStdString(kDir + "regions.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A name absent from the JSON yields an empty object and so a 0 by 0 rectangle, which a
    // non-empty region cannot equal.
    const QJsonObject expected = QJsonDocument::fromJson(file.readAll())
                                     .object()
                                     .value(QString::fromStdString(name))
                                     .toObject();
    bool bright = false;
    const cv::Rect region = selectDetectionRegion(image, bright);
    EXPECT_EQ(region, cv::Rect(expected["x"].toInt(), expected["y"].toInt(),
                               expected["width"].toInt(), expected["height"].toInt()));
    EXPECT_EQ(bright, expected["brightSurround"].toBool());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PythonPortParity,
                         ::testing::Values("dark_field", "bright_surround", "dim_small",
                                           "vertical_strokes"));
