#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>

// Image buffers a hot function keeps per thread from call to call: on some systems the fresh
// pages of a large new image cost more than the filter that fills it. Images above the limit
// get buffers of their own for the call, so one rare large image does not pin its memory.
// `Owner` is a tag of the function's own: functions that shared buffers would take turns
// re-allocating them for their different image types, and could overwrite each other's results.
template <typename Owner, size_t N> class ReusedBuffers
{
public:
    static constexpr size_t kMaxPixels = 1200 * 1000;

    // `pixels`: the size of the largest buffer the caller will fill.
    explicit ReusedBuffers(size_t pixels) : buffers_(pixels <= kMaxPixels ? perThread() : local_) {}
    cv::Mat &operator[](size_t i) { return buffers_[i]; }

private:
    static std::array<cv::Mat, N> &perThread()
    {
        thread_local std::array<cv::Mat, N> buffers;
        return buffers;
    }
    std::array<cv::Mat, N> local_;
    std::array<cv::Mat, N> &buffers_;
};
