/*
 * Asks for a wider preferred size and runs a refresh callback ahead of the popup; the row count
 * after that refresh picks the popup or the empty callback.
 */
#include "app/CameraComboBox.h"

#include <algorithm>

CameraComboBox::CameraComboBox(std::function<void()> refresh, std::function<void()> empty,
                               QWidget *parent)
    : QComboBox(parent), onRefresh(std::move(refresh)), onEmpty(std::move(empty))
{}

QSize CameraComboBox::sizeHint() const
{
    QSize hint = QComboBox::sizeHint();
    hint.setWidth(std::max(hint.width(), preferredWidth));
    return hint;
}

void CameraComboBox::showPopup()
{
    // Context of the connection below: it dies on return, so the lambda cannot write to a vanished
    // `alive`.
    QObject guard;
    bool alive = true;
    connect(this, &QObject::destroyed, &guard, [&alive] { alive = false; });

    // Copied: the refresh may destroy this combo together with its callbacks.
    const std::function<void()> refresh = onRefresh;
    if (refresh)
        refresh();
    if (!alive)
        return;
    if (count() > 0)
        QComboBox::showPopup();
    else if (onEmpty)
        onEmpty();
}
