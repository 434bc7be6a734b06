#pragma once

#include <QStringList>

#include <memory>

// The video sources GStreamer sees right now, through a device monitor of our own. Qt 6.4's
// GStreamer backend keeps a stale entry for a camera that was present at its start and then
// unplugged; this list does not, so it tells which of Qt's entries are really there.
//
// One monitor for the process, started on first use and kept, like Qt's own: starting and
// stopping monitors over the same device providers loses their "removed" messages.
class GstVideoSources
{
public:
    static GstVideoSources &instance();
    GstVideoSources(const GstVideoSources &) = delete;
    GstVideoSources &operator=(const GstVideoSources &) = delete;

    // False when the monitor could not be started: then nothing is known.
    bool isWatching() const;
    // The display names of the video sources present now, one per device.
    QStringList names() const;

private:
    GstVideoSources();
    ~GstVideoSources();

    struct Monitor;
    std::unique_ptr<Monitor> monitor;
};
