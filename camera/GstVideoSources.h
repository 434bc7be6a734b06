#pragma once

#include <QStringList>

#include <optional>

// The display names of the video sources GStreamer's device providers hold right now, one per
// device; none when no provider can tell. Qt 6.4's GStreamer backend keeps a stale entry for a
// camera that was present at its start and then unplugged; the providers do not. The providers
// are asked directly: a device monitor of our own would take their hot-plug messages away from
// Qt's.
std::optional<QStringList> gstVideoSourceNames();
