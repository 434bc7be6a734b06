#pragma once

#include "logging/UserFacingError.h"

#include <QMessageBox>

class QWidget;

// A new, unshown box for the error: title (product name when empty), the sanitised message with
// numbered hints as plain text, sanitised details behind the details button, Russian button
// texts. The caller owns it, may add buttons, runs it and deletes it.
QMessageBox *makeUserErrorBox(QWidget *parent, QMessageBox::Icon icon, const UserFacingError &error,
                              QMessageBox::StandardButtons buttons,
                              QMessageBox::StandardButton defaultButton);

// Russian texts on the standard buttons a box has; its other buttons keep theirs. Null: nothing.
void localizeStandardButtons(QMessageBox *box);

// Opens the system's camera privacy settings; true when the system took the request. False
// where the system has no such page.
bool openCameraPrivacySettings();
