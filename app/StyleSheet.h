#pragma once

#include <QString>

class QApplication;

// The application-wide style sheet (ivory, burgundy and gold). Its glyphs are the ":/icons/"
// bitmaps.
QString applicationStyleSheet();

// Applies the style sheet to the application object, before any window exists, and the
// placeholder text colour, which this Qt's style sheets cannot set.
void applyApplicationStyle(QApplication &app);
