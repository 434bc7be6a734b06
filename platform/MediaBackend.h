#pragma once

#include <QByteArray>

namespace platform {

// Makes Qt Multimedia use its GStreamer backend (V4L2 capture) unless the user chose one through
// QT_MEDIA_BACKEND. Call before anything of Qt Multimedia is created: the choice is read once.
// Returns the backend name now in effect.
QByteArray preferGStreamerMediaBackend();

} // namespace platform
