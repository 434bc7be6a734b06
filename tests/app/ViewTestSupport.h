/*
 * Makes single-colour images and sends mouse events straight to a widget. The press, move and
 * release helpers go through sendMouse, and click and drag chain them. Delivery is synchronous, so
 * the widget's handlers have run when a helper returns.
 */
#pragma once

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

// Shared helpers of the view tests: plain frames and mouse input with explicit button state.
namespace viewtest {

inline QImage solidFrame(int width, int height, QColor colour = QColor(90, 90, 90))
{
    QImage frame(width, height, QImage::Format_RGB32);
    frame.fill(colour);
    return frame;
}

// A grey frame whose luma is `level` everywhere (R = G = B gives luma = level - rounding).
inline QImage greyFrame(int level, int width = 640, int height = 480)
{
    return solidFrame(width, height, QColor(level, level, level));
}

inline void sendMouse(QWidget &widget, QEvent::Type type, QPoint pos, Qt::MouseButton button,
                      Qt::MouseButtons held)
{
    QMouseEvent event(type, QPointF(pos), widget.mapToGlobal(QPointF(pos)), button, held,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

inline void press(QWidget &widget, QPoint pos, Qt::MouseButton button = Qt::LeftButton)
{
    // The pressed button already counts as held during its own press event.
    sendMouse(widget, QEvent::MouseButtonPress, pos, button, button);
}

inline void moveHeld(QWidget &widget, QPoint pos)
{
    // No button causes a move, but the left one stays held; without it a handler would see plain
    // hovering.
    sendMouse(widget, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton);
}

inline void release(QWidget &widget, QPoint pos, Qt::MouseButton button = Qt::LeftButton)
{
    // The released button is no longer among the held ones.
    sendMouse(widget, QEvent::MouseButtonRelease, pos, button, Qt::NoButton);
}

inline void click(QWidget &widget, QPoint pos, Qt::MouseButton button = Qt::LeftButton)
{
    press(widget, pos, button);
    release(widget, pos, button);
}

inline void drag(QWidget &widget, QPoint from, QPoint to)
{
    press(widget, from);
    // A single jump to the end point, with no positions in between.
    moveHeld(widget, to);
    release(widget, to);
}

inline void showActive(QWidget &widget)
{
    widget.show();
    // The wait's result is dropped, so a window that never becomes active does not fail here.
    widget.activateWindow();
    (void)QTest::qWaitForWindowActive(&widget);
}

} // namespace viewtest
