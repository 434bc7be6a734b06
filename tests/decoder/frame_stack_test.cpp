/*
 * Tests how FrameStack turns recent frames into one. It keeps a bounded number of frames of one
 * size, takes the sharpest as reference, aligns the others to it and takes a median per pixel, or
 * returns the reference itself when fewer than three frames can be used. Textures from fixed seeds
 * and known shifts make the expected result computable. The last test covers the reuse of a fused
 * image over several pushes.
 */
#include "decoder/FrameStack.h"

#include "decoder/prep_images.h"

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

// A smooth random texture that phase correlation can lock onto.
cv::Mat texture(cv::Size size, int seed)
{
    cv::RNG rng(seed);
    // Noise at an eighth of the size is scaled up, giving blobs about 8 px wide; the same seed and
    // size repeat the same picture.
    cv::Mat noise(size / 8, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 40, 200);
    cv::Mat mat;
    cv::resize(noise, mat, size, 0, 0, cv::INTER_CUBIC);
    return mat;
}

cv::Mat shifted(const cv::Mat &mat, int dx, int dy)
{
    cv::Mat out;
    const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    // The matrix maps source to target, so a positive dx moves the picture right. Nearest
    // neighbour keeps the grey levels exact, and mirrored pixels fill the uncovered edge.
    cv::warpAffine(mat, out, move, mat.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
    return out;
}

cv::Mat blurred(const cv::Mat &mat)
{
    cv::Mat out;
    cv::GaussianBlur(mat, out, cv::Size(5, 5), 1.2);
    return out;
}

double interiorDifference(const cv::Mat &a, const cv::Mat &b)
{
    // The 60 px margin leaves out edges that shifting has filled with mirrored pixels; the largest
    // shift compared is 20 px.
    const cv::Rect inner(60, 60, a.cols - 120, a.rows - 120);
    return cv::norm(a(inner), b(inner), cv::NORM_L1) / inner.area();
}

} // namespace

TEST(FrameStack, DepthIsClampedAndASizeChangeEmptiesTheStack)
{
    struct Case
    {
        int requested;
        int kept;
    };
    for (const Case c : {Case{1, 2}, Case{6, 6}, Case{40, 16}}) {
        FrameStack stack(c.requested);
        // Twenty pushes exceed the largest depth of 16, so the count shows the clamped depth and
        // not the number of pushes.
        for (int i = 0; i < 20; ++i)
            stack.pushFrame(QImage(32, 24, QImage::Format_RGB32));
        EXPECT_EQ(stack.frameCount(), c.kept);
        EXPECT_EQ(stack.depth(), c.kept);
    }

    FrameStack stack(6);
    EXPECT_TRUE(stack.fuseFrames().isNull());
    stack.pushFrame(QImage());
    EXPECT_EQ(stack.frameCount(), 0);
    for (int i = 0; i < 4; ++i)
        stack.pushFrame(toImage(texture({640, 360}, i)));
    // A frame of another size cannot be combined with the four stored ones, so it replaces them.
    stack.pushFrame(toImage(texture({320, 240}, 9)));
    EXPECT_EQ(stack.frameCount(), 1);
    EXPECT_EQ(stack.fuseFrames().size(), QSize(320, 240));
    stack.clearFrames();
    EXPECT_EQ(stack.frameCount(), 0);
    EXPECT_TRUE(stack.fuseFrames().isNull());
}

TEST(FrameStack, OwnsDeepCopies)
{
    FrameStack stack(2);
    QImage frame = toImage(texture({64, 48}, 1));
    stack.pushFrame(frame);
    const QImage before = frame.copy();
    frame.fill(0);
    EXPECT_EQ(stack.fuseFrames(), before);
}

TEST(FrameStack, FusesToTheSharpestFrameWhenTooFewAlign)
{
    const cv::Mat sharp = texture({640, 360}, 1) + cv::Mat(texture({640, 360}, 2) / 4);
    checker(const_cast<cv::Mat &>(sharp), cv::Rect(200, 100, 80, 80), 2, 30, 220);
    struct Case
    {
        const char *name;
        std::vector<cv::Mat> others;
    };
    const Case cases[] = {
        {"one frame", {}},
        {"two frames", {blurred(sharp)}},
        {"others unrelated (weak response)",
         {blurred(texture({640, 360}, 7)), blurred(texture({640, 360}, 8))}},
        {"others shifted by more than 50 px",
         {blurred(shifted(sharp, 70, 0)), blurred(shifted(sharp, 0, -60))}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameStack stack(6);
        stack.pushFrame(toImage(c.others.empty() ? sharp : c.others.front()));
        if (!c.others.empty())
            stack.pushFrame(toImage(sharp)); // the reference need not be the first frame
        for (size_t i = 1; i < c.others.size(); ++i)
            stack.pushFrame(toImage(c.others[i]));
        EXPECT_EQ(stack.fuseFrames(), toImage(sharp));
    }
}

TEST(FrameStack, RealignsKnownShiftsBeforeTheMedian)
{
    const cv::Mat base = texture({1280, 720}, 3);
    cv::Mat reference = base.clone();
    checker(reference, cv::Rect(600, 300, 60, 60), 2, 60, 200); // the sharpest frame

    FrameStack stack(6);
    const cv::Point shifts[] = {{12, -8}, {-20, 6}, {5, 17}, {-9, -14}};
    for (const cv::Point s : shifts)
        stack.pushFrame(toImage(shifted(base, s.x, s.y)));
    stack.pushFrame(toImage(reference));

    const cv::Mat fused = toMat(stack.fuseFrames());
    ASSERT_EQ(fused.size(), base.size());
    // Unaligned, the frames differ from the reference by tens of levels on average.
    EXPECT_GT(interiorDifference(shifted(base, 12, -8), base), 5.0);
    // Four of the five frames lack the checker patch, so the median removes it and the result is
    // compared with base, not with reference.
    EXPECT_LT(interiorDifference(fused, base), 1.5);
}

TEST(FrameStack, MedianLeavesOutNearSaturatedValues)
{
    struct Case
    {
        const char *name;
        std::vector<int> probe;
        int fused;
    };
    // Values from 235 up are dropped, then the element at index n / 2 of the sorted rest is taken:
    // in the last case 90 and 120 remain, and index 1 gives 120.
    const Case cases[] = {
        {"four glints and one real value", {240, 240, 100, 240, 240}, 100},
        {"even count takes the upper middle", {10, 40, 20, 30}, 30},
        {"odd count", {50, 10, 30}, 30},
        {"all saturated: the smallest", {250, 236, 245}, 236},
        {"235 counts as saturated", {235, 235, 90, 120}, 120},
    };
    const cv::Mat base = texture({640, 360}, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameStack stack(6);
        for (const int value : c.probe) {
            cv::Mat frame = base.clone();
            frame(cv::Rect(300, 160, 20, 20)).setTo(value);
            stack.pushFrame(toImage(frame));
        }
        EXPECT_EQ(toMat(stack.fuseFrames()).at<uchar>(170, 310), c.fused);
    }
}

TEST(FrameStack, FusedImageIsReusedUntilTheThirdPush)
{
    FrameStack stack(6);
    stack.clearFrames();
    for (int i = 0; i < 3; ++i)
        stack.pushFrame(toImage(texture({320, 180}, i)));
    const QImage first = stack.fuseFrames();
    stack.pushFrame(toImage(texture({320, 180}, 10)));
    stack.pushFrame(toImage(texture({320, 180}, 11)));
    // An equal cacheKey means the same image data was handed out again. This call does not restart
    // the push count, so the next push is the third and forces a new result.
    EXPECT_EQ(stack.fuseFrames().cacheKey(), first.cacheKey());
    stack.pushFrame(toImage(texture({320, 180}, 12)));
    EXPECT_NE(stack.fuseFrames().cacheKey(), first.cacheKey());
}
