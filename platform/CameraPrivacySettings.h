#pragma once

#include <QUrl>

#include <optional>

// Where the operating system lets the user grant desktop applications the camera. Only Windows
// has such a page; elsewhere there is nothing to open.
namespace platform {

// The address of the camera privacy settings page, for the desktop's URL opener; empty where the
// system has none.
std::optional<QUrl> cameraPrivacySettingsUrl();

} // namespace platform
