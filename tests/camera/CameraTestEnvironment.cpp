#include "platform/MediaBackend.h"

// Before main: the media backend is chosen when the first video sink is created, as in the
// application.
static const bool gstreamerBackend = [] {
    platform::preferGStreamerMediaBackend();
    return true;
}();
