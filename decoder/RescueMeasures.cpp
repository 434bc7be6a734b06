/*
 * Measures fine structure and sharpness on grey images by sampling sparse pixels. hasTexture()
 * first compares corner and centre brightness to choose a search area, then walks overlapping
 * blocks over it and stops at the first textured one. sharpnessScore() is independent of that and
 * averages the same kind of two-pixel gradient over the middle of the image. Pixel access is
 * unchecked, so the size tests at the start of both functions must stay ahead of the sampling.
 */
#include "decoder/RescueMeasures.h"

#include <algorithm>

namespace {

struct SearchArea
{
    int left = 0;
    int top = 0;
    int right = 0;  // exclusive
    int bottom = 0; // exclusive
    bool circle = false;
    int radius = 0;
};

class GreyPixels
{
public:
    explicit GreyPixels(const QImage &image) : image(image) {}
    int at(int x, int y) const { return image.constScanLine(y)[x]; }

private:
    // Held by reference: the image must outlive this object.
    const QImage &image;
};

SearchArea wholeImage(int w, int h)
{
    return {2, 2, w - 2, h - 2, false, 0};
}

SearchArea circleArea(int w, int h, int radius)
{
    const int cx = w / 2;
    const int cy = h / 2;
    return {std::max(cx - radius, 0),
            std::max(cy - radius, 0),
            std::min(cx + radius, w),
            std::min(cy + radius, h),
            true,
            radius};
}

SearchArea chooseArea(const GreyPixels &px, int w, int h, bool croppedToScanZone,
                      bool croppedToEyepiece)
{
    if (croppedToScanZone)
        return wholeImage(w, h);

    const int cx = w / 2;
    const int cy = h / 2;
    // Four corner patches of 16 samples and a centre patch of 64 give both means the same divisor.
    // The patches need a reasonably large image, which the 192-pixel minimum in hasTexture()
    // ensures.
    int cornerSum = 0;
    const int patches[4][2] = {{4, 4}, {w - 20, 4}, {4, h - 20}, {w - 20, h - 20}};
    for (const auto &patch : patches)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
                cornerSum += px.at(patch[0] + 4 * i, patch[1] + 4 * j);
    int centreSum = 0;
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
            centreSum += px.at(cx - 16 + 4 * i, cy - 16 + 4 * j);
    const double cornerMean = cornerSum / 64.0;
    const double centreMean = centreSum / 64.0;
    // Corners at 120 around a centre of 90 count as a bright surround; corners at 20 around a
    // centre of 60 count as a dark one.
    const bool brightSurround = cornerMean > 75.0 && cornerMean > centreMean + 25.0;
    const bool darkSurround = cornerMean < 35.0 && centreMean > cornerMean + 35.0;

    const int shortSide = std::min(w, h);
    // After an eyepiece crop a dark surround no longer limits the search, and the circle is wider:
    // for a short side of 1080 the radius is 486 instead of 388.
    if (croppedToEyepiece)
        return brightSurround ? circleArea(w, h, shortSide * 45 / 100) : wholeImage(w, h);
    return (brightSurround || darkSurround) ? circleArea(w, h, shortSide * 36 / 100)
                                            : wholeImage(w, h);
}

// The smallest value at or after `edge` on the 16 px grid through `origin`.
int firstOnGrid(int edge, int origin)
{
    // Adding 16 before the second modulo handles an origin left of the edge: edge 10 and origin 3
    // give -7, then 9, so the result is 19, which is 3 + 16.
    return edge + (((origin - edge) % 16) + 16) % 16;
}

bool blockIsTextured(const GreyPixels &px, int bx, int by)
{
    int lowest = 255;
    int highest = 0;
    long long sum = 0;
    for (int j = 0; j < 12; ++j) {
        for (int i = 0; i < 12; ++i) {
            const int x = bx + 2 * i;
            const int y = by + 2 * j;
            const int v = px.at(x, y);
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
            // The gradients read up to 24 pixels beyond the block's origin, so callers must keep
            // 26 pixels free in both directions.
            const int gx = px.at(x + 2, y) - v;
            const int gy = px.at(x, y + 2) - v;
            sum += gx * gx + gy * gy;
        }
    }
    // Both tests are needed. An inner sample 20 above an otherwise flat block has a range of 20,
    // but its squared gradients sum to 1600, a mean of 11.1, so a lone speck is not texture.
    return highest - lowest > 8 && double(sum) / 144.0 >= 13.0;
}

} // namespace

bool hasTexture(const QImage &image, bool croppedToScanZone, bool croppedToEyepiece)
{
    if (image.isNull())
        return false;
    const int w = image.width();
    const int h = image.height();
    // Images that cannot be measured are reported as textured, so a false result always comes from
    // an actual search.
    if (image.format() != QImage::Format_Grayscale8 || w < 192 || h < 192)
        return true;

    const GreyPixels px(image);
    const SearchArea area = chooseArea(px, w, h, croppedToScanZone, croppedToEyepiece);
    if (area.right - area.left < 26 || area.bottom - area.top < 26)
        return true;

    const int cx = w / 2;
    const int cy = h / 2;
    // The grid is anchored so that one block is centred on the image centre. Blocks of 26 pixels
    // at steps of 16 overlap by 10, so detail on one block's border falls inside a neighbour.
    const int firstX = firstOnGrid(area.left, cx - 13);
    const int firstY = firstOnGrid(area.top, cy - 13);
    if (firstY + 26 > area.bottom)
        return false;

    const long long radiusSq = (long long)area.radius * area.radius;
    const auto insideCircle = [&](int x, int y) {
        const long long dx = x - cx;
        const long long dy = y - cy;
        return dx * dx + dy * dy <= radiusSq;
    };
    for (int by = firstY; by + 26 <= area.bottom; by += 16) {
        for (int bx = firstX; bx + 26 <= area.right; bx += 16) {
            // A circle is convex, so four corners inside it put the whole block inside and keep
            // the surround's edge from counting as texture.
            if (area.circle && !(insideCircle(bx, by) && insideCircle(bx + 26, by) &&
                                 insideCircle(bx, by + 26) && insideCircle(bx + 26, by + 26)))
                continue;
            if (blockIsTextured(px, bx, by))
                return true;
        }
    }
    return false;
}

double sharpnessScore(const QImage &image)
{
    if (image.isNull() || image.format() != QImage::Format_Grayscale8)
        return 0.0;
    const int w = image.width();
    const int h = image.height();
    if (w <= 15 || h <= 15)
        return 0.0;

    const GreyPixels px(image);
    double sum = 0.0;
    long long count = 0;
    // Skips a fifth of the image on each side; the further 2 keeps the gradient's second pixel
    // inside the central part. A width of 100 samples x = 20 to 76.
    for (int y = h / 5; y < h - h / 5 - 2; y += 4) {
        for (int x = w / 5; x < w - w / 5 - 2; x += 4) {
            const int v = px.at(x, y);
            const int gx = px.at(x + 2, y) - v;
            const int gy = px.at(x, y + 2) - v;
            sum += double(gx * gx + gy * gy);
            ++count;
        }
    }
    return count > 0 ? sum / double(count) : 0.0;
}
