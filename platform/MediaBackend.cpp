#include "platform/MediaBackend.h"

#include <QtGlobal>

namespace platform {

QByteArray preferGStreamerMediaBackend()
{
    static constexpr char variable[] = "QT_MEDIA_BACKEND";
    // Qt would otherwise take whichever plugin it finds first; camera capture is built and
    // tested on the GStreamer one.
    if (qEnvironmentVariableIsEmpty(variable))
        qputenv(variable, QByteArrayLiteral("gstreamer"));
    return qgetenv(variable);
}

} // namespace platform
