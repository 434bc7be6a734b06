#pragma once

#include <QtGlobal>

namespace platform {

// A server's answer that is held in memory whole (an update check, an error page, an upload's
// reply) is cut off above this size: a hostile server must not be able to fill the memory.
inline constexpr qint64 maxReplyBodyBytes = 4 * 1048576;

} // namespace platform
