/*
 * Checks that the backend choice defaults to gstreamer and is written to the environment, while a
 * value already set there stays.
 */
#include "platform/MediaBackend.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(MediaBackend, GStreamerUnlessTheUserChoseOne)
{
    unsetenv("QT_MEDIA_BACKEND");
    EXPECT_EQ(platform::preferGStreamerMediaBackend(), "gstreamer");
    EXPECT_EQ(qgetenv("QT_MEDIA_BACKEND"), "gstreamer");
    setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
    EXPECT_EQ(platform::preferGStreamerMediaBackend(), "ffmpeg");
    unsetenv("QT_MEDIA_BACKEND");
}
