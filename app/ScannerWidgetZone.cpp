/*
 * Turns mouse, key, activation and size events into a scan zone held in frame pixels. A left press
 * on the picture or caption starts a drag, moves grow a rubber band in widget pixels, and the
 * release converts it to frame pixels and hands it to setScanZone, which stores it and emits
 * roiChanged. Editing needs manual zones switched on and a frame shown, so the mouse handlers test
 * both first. Code that changes the zone or the drag must also refresh the Escape shortcut, which
 * has to exist before these methods run.
 */
#include "app/ScannerWidget.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShortcut>

#include <algorithm>

namespace {

constexpr qint64 activationGraceMs = 150; // the click that brings the window back
constexpr int minimumDragSide = 11;       // a drag must exceed this in a side to count

// The rectangle with both points as corners, both included (QRect::normalized would drop a
// row and a column of a rectangle drawn right to left).
QRect rectBetween(QPoint a, QPoint b)
{
    return QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                 QPoint(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

} // namespace

// Geometry in the widget's current state.

QRect ScannerWidget::frameToWidget(const QRect &frameZone) const
{
    // Without a frame there is no picture to map onto, and callers take the null rectangle as no
    // zone.
    if (shownFrame.isNull())
        return {};
    return scanzone::frameToWidget(frameZone, shownFrameSize, imageRect);
}

QRect ScannerWidget::widgetToFrame(const QRect &widgetRect) const
{
    if (shownFrame.isNull())
        return {};
    return scanzone::widgetToFrame(widgetRect, shownFrameSize, imageRect);
}

scanzone::PixelBounds ScannerWidget::imagePixelBounds() const
{
    return scanzone::imagePixelBounds(imageRect);
}

QPoint ScannerWidget::clampToImage(QPoint pos) const
{
    return scanzone::clampToImage(pos, imagePixelBounds());
}

QFont ScannerWidget::captionFont() const
{
    return scanzone::captionFont(font());
}

scanzone::ZoneCaption ScannerWidget::captionLayout(const QRect &zoneInWidget, bool withClose) const
{
    return scanzone::captionLayout(zoneInWidget, imageRect, withClose, captionFont());
}

scanzone::ZoneCaption ScannerWidget::storedZoneCaption() const
{
    // The close mark is always included, which matches what drawZone paints only while manual
    // editing is on; the hover, press and release code checks that before asking.
    if (zone.isEmpty())
        return {};
    return captionLayout(frameToWidget(zone), true);
}

bool ScannerWidget::insideImage(QPoint pos) const
{
    // The right and bottom edges are outside: with a picture from 0 to 640, x = 639 is in and 640
    // is not.
    return imageRect.left() <= pos.x() && pos.x() < imageRect.right() &&
           imageRect.top() <= pos.y() && pos.y() < imageRect.bottom();
}

bool ScannerWidget::visibleInActiveWindow() const
{
    return isVisible() && isActiveWindow();
}

// Zone changes.

bool ScannerWidget::isEditing() const
{
    return dragging || rubberBandShown || !rubberBand.isEmpty();
}

// Resets the drag's state without repainting or touching the shortcut, which is left to the
// callers. Whoever needs an old value, such as isEditing(), must read it before this call.
void ScannerWidget::clearEditingMembers()
{
    dragging = false;
    rubberBandShown = false;
    pressOnCaption = false;
    pressOutsideZone = false;
    activationClick = false;
    rubberBand = QRect();
}

void ScannerWidget::setScanZone(const QRect &newZone)
{
    // An empty or invalid rectangle clears the zone, and so does any rectangle while manual
    // editing is off.
    const QRect accepted =
        manualZoneEnabled && newZone.isValid() && !newZone.isEmpty() ? newZone : QRect();
    const bool wasEditing = isEditing();
    clearEditingMembers();
    if (accepted.isEmpty())
        captionHovered = false;
    // Setting the same zone again still ends a running drag but emits nothing, so a slot that sets
    // back the zone it was given cannot loop.
    if (accepted == zone) {
        updateEscapeShortcut();
        if (wasEditing) {
            refreshHover();
            update();
        }
        return;
    }
    zone = accepted;
    updateEscapeShortcut();
    refreshHover();
    update();
    // Emitted after the members are updated, so a slot that reads scanZone() gets the new value. A
    // cleared zone is announced as a null rectangle.
    emit roiChanged(zone);
}

void ScannerWidget::endZoneEdit()
{
    const bool wasEditing = isEditing();
    clearEditingMembers();
    updateEscapeShortcut();
    if (wasEditing) {
        refreshHover();
        update();
    }
}

void ScannerWidget::clearScanZone()
{
    if (zone.isEmpty())
        endZoneEdit();
    else
        setScanZone(QRect());
}

void ScannerWidget::handleEscape()
{
    // One step at a time: during a drag Escape drops only the drag and keeps the stored zone, and
    // the next Escape clears that.
    if (dragging)
        endZoneEdit();
    else if (!zone.isEmpty())
        setScanZone(QRect());
}

// The shortcut is on only while there is something to cancel, which leaves Escape to the rest of
// the window otherwise.
void ScannerWidget::updateEscapeShortcut()
{
    escapeShortcut->setEnabled(manualZoneEnabled && isVisible() && !shownFrame.isNull() &&
                               (!zone.isEmpty() || dragging));
}

void ScannerWidget::setManualZoneEnabled(bool on)
{
    if (on == manualZoneEnabled)
        return;
    manualZoneEnabled = on;
    if (on) {
        // Sets the cursor shape at once if the pointer already rests on the widget, rather than at
        // its next move.
        const QPoint cursor = mapFromGlobal(QCursor::pos());
        if (visibleInActiveWindow() && !shownFrame.isNull() && rect().contains(cursor))
            updateHover(cursor);
    } else {
        captionHovered = false;
        unsetCursor();
        clearScanZone();
    }
    updateEscapeShortcut();
    update();
}

// Hover and cursor.

void ScannerWidget::setCaptionHovered(bool hovered)
{
    // Mouse moves come through here constantly, so a repaint is asked for only when the state
    // flips.
    if (hovered == captionHovered)
        return;
    captionHovered = hovered;
    update();
}

void ScannerWidget::refreshHover()
{
    if (visibleInActiveWindow()) {
        updateHover(mapFromGlobal(QCursor::pos()));
    } else {
        captionHovered = false;
        unsetCursor();
    }
}

void ScannerWidget::updateHover(QPoint pos)
{
    if (!manualZoneEnabled || shownFrame.isNull()) {
        setCaptionHovered(false);
        unsetCursor();
        return;
    }
    const scanzone::ZoneCaption caption = storedZoneCaption();
    const bool overCaption = caption.rect.isValid() && caption.rect.contains(pos);
    // Handled before the bounds check below, since during a drag the pointer may leave the widget.
    // The hand shows only while a release would still count as a click on the caption.
    if (dragging) {
        const bool onCaption = pressOnCaption && !rubberBandShown && overCaption;
        setCaptionHovered(onCaption);
        setCursor(onCaption ? Qt::PointingHandCursor : Qt::CrossCursor);
        return;
    }
    if (!rect().contains(pos)) {
        setCaptionHovered(false);
        unsetCursor();
        return;
    }
    setCaptionHovered(overCaption);
    if (overCaption)
        setCursor(Qt::PointingHandCursor);
    else
        setCursor(insideImage(pos) ? Qt::CrossCursor : Qt::ArrowCursor);
}

// Mouse and keys.

void ScannerWidget::startDrag(QPoint pos, bool activation, bool onCaption)
{
    dragging = true;
    rubberBandShown = false;
    pressOnCaption = onCaption;
    activationClick = activation;
    pressAnchor = clampToImage(pos);
    rubberBand = QRect();
    updateEscapeShortcut();
    updateHover(pos);
}

void ScannerWidget::mousePressEvent(QMouseEvent *event)
{
    if (!manualZoneEnabled || shownFrame.isNull()) {
        QWidget::mousePressEvent(event);
        return;
    }
    // With a stored zone, activation at 1000 ms makes a press at 1100 an activating click, while
    // one at 1150 is an ordinary click. The flag is used up by this press either way.
    const bool activation =
        justActivated && activationStartMs >= 0 && clock() - activationStartMs < activationGraceMs;
    justActivated = false;
    // The hit tests below need the layout as it is now, not as the last paint left it.
    imageRect = computeImageRect();
    const QPoint pos = event->position().toPoint();

    if (event->button() == Qt::RightButton) {
        if (activation)
            endZoneEdit();
        else
            clearScanZone();
        updateHover(pos);
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The caption is tested before the picture, so a press on it is remembered as such and can
    // clear the zone on release.
    const scanzone::ZoneCaption caption = storedZoneCaption();
    if (caption.rect.isValid() && caption.rect.contains(pos)) {
        startDrag(pos, activation, true);
    } else if (!insideImage(pos)) {
        if (activation)
            endZoneEdit();
        else
            clearScanZone();
        updateHover(pos);
    } else {
        startDrag(pos, activation, false);
        // Set after startDrag, and only remembered here: the zone is cleared on release, if the
        // press turns out to be a click and not a new drag.
        pressOutsideZone = !zone.isEmpty() && !frameToWidget(zone).contains(pos);
    }
    event->accept();
}

void ScannerWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (!manualZoneEnabled || shownFrame.isNull()) {
        endZoneEdit();
        unsetCursor();
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    if (!dragging) {
        updateHover(pos);
        return;
    }
    // The button is up although no release ended the drag, so the drag is dropped without changing
    // the zone.
    if (!(event->buttons() & Qt::LeftButton) || imageRect.isEmpty()) {
        endZoneEdit();
        return;
    }
    rubberBand = rectBetween(pressAnchor, clampToImage(pos));
    // Both end points count, so 100 to 110 is 11 wide and still a click, while 100 to 111 is a
    // drag. Once set, the flag stays for the whole drag, even if the band shrinks again.
    if (rubberBand.width() > minimumDragSide || rubberBand.height() > minimumDragSide)
        rubberBandShown = true;
    updateHover(pos);
    if (rubberBandShown)
        update();
}

void ScannerWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (!manualZoneEnabled || shownFrame.isNull()) {
        if (dragging)
            endZoneEdit();
        QWidget::mouseReleaseEvent(event);
        return;
    }
    if (event->button() != Qt::LeftButton || !dragging) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    // Taken from the release position, as the pointer may have moved since the last move event.
    const QRect finalRect =
        imageRect.isEmpty() ? rubberBand : rectBetween(pressAnchor, clampToImage(pos));
    const bool wasDrag = rubberBandShown || finalRect.width() > minimumDragSide ||
                         finalRect.height() > minimumDragSide;
    // These copies must be made before clearEditingMembers resets the flags.
    const bool outsideClickClears = pressOutsideZone && !activationClick;
    const bool startedOnCaption = pressOnCaption;
    const bool activation = activationClick;
    clearEditingMembers();
    updateEscapeShortcut();

    // One long side makes a drag, but a zone needs both: a 200 by 8 band is no click and no zone,
    // and the stored zone stays.
    const QRect frameRect =
        finalRect.width() > minimumDragSide && finalRect.height() > minimumDragSide
            ? widgetToFrame(finalRect)
            : QRect();
    if (!frameRect.isEmpty()) {
        setScanZone(frameRect);
    } else if (wasDrag) {
        update();
    } else {
        const scanzone::ZoneCaption caption = storedZoneCaption();
        // Press and release must both be on the caption, so sliding off it before letting go
        // cancels the click.
        const bool captionClick =
            startedOnCaption && !activation && caption.rect.isValid() && caption.rect.contains(pos);
        if (outsideClickClears || captionClick)
            clearScanZone();
        else
            update();
    }
    updateHover(pos);
    event->accept();
}

void ScannerWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!manualZoneEnabled || shownFrame.isNull() || event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // Qt sends this event in place of the second press. With no zone stored it is treated as a
    // press, so a quick second drag still works.
    if (zone.isEmpty()) {
        mousePressEvent(event);
        return;
    }
    setScanZone(QRect());
    updateHover(event->position().toPoint());
    event->accept();
}

void ScannerWidget::keyPressEvent(QKeyEvent *event)
{
    // Auto-repeat is ignored, or holding the key would cancel the drag and then clear the zone as
    // well.
    if (event->key() == Qt::Key_Escape && !event->isAutoRepeat() && manualZoneEnabled &&
        !shownFrame.isNull() && (dragging || !zone.isEmpty())) {
        handleEscape();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Activation, visibility and size.

void ScannerWidget::onActivationChanged(bool active)
{
    if (!active) {
        wasDeactivated = true;
        justActivated = false;
        endZoneEdit();
        return;
    }
    if (wasDeactivated && !zone.isEmpty()) {
        justActivated = true;
        activationStartMs = clock();
    }
    wasDeactivated = false;
}

bool ScannerWidget::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::WindowActivate)
        onActivationChanged(true);
    else if (event->type() == QEvent::WindowDeactivate)
        onActivationChanged(false);
    return handled;
}

void ScannerWidget::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        // A disabled widget receives no mouse events, so the release that would end the drag would
        // not arrive.
        onActivationChanged(isActiveWindow());
    } else if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        endZoneEdit();
        unsetCursor();
    }
}

void ScannerWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    justActivated = false;
    // Shown in an inactive window, the widget treats the next activation as a return to it.
    if (!isActiveWindow())
        wasDeactivated = true;
    updateEscapeShortcut();
    refreshHover();
}

void ScannerWidget::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    justActivated = false;
    captionHovered = false;
    endZoneEdit();
    unsetCursor();
    // Set directly, so the result does not depend on what isVisible() reports while the widget is
    // being hidden.
    escapeShortcut->setEnabled(false);
}

void ScannerWidget::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    if (captionHovered) {
        captionHovered = false;
        update();
    }
    // During a drag the cross cursor stays even when the pointer leaves the widget.
    if (!dragging)
        unsetCursor();
}

void ScannerWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    imageRect = computeImageRect();
    if (event->size() != event->oldSize()) {
        // The anchor and the band are in pixels of the old layout, so the drag cannot go on. The
        // stored zone is in frame pixels and survives.
        if (dragging) {
            endZoneEdit();
        } else if (visibleInActiveWindow() && manualZoneEnabled && !shownFrame.isNull()) {
            refreshHover();
        } else {
            captionHovered = false;
            unsetCursor();
        }
    }
    update();
}
