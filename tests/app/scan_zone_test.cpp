#include "app/ScanZone.h"
#include "app/ScannerWidget.h"

#include "ViewTestSupport.h"

#include <QShortcut>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace viewtest;

// Mapping

TEST(ScanZoneMapping, ImageRectKeepsTheAspectRatioAndCentres)
{
    EXPECT_EQ(scanzone::imageRectFor({640, 480}, {1280, 960}), QRectF(0, 0, 640, 480));
    EXPECT_EQ(scanzone::imageRectFor({640, 480}, {1920, 1080}), QRectF(0, 60, 640, 360));
    EXPECT_EQ(scanzone::imageRectFor({1000, 300}, {1920, 1080}),
              QRectF((1000 - 300 * 16.0 / 9) / 2, 0, 300 * 16.0 / 9, 300));
    EXPECT_TRUE(scanzone::imageRectFor({0, 480}, {1280, 960}).isEmpty());
    EXPECT_TRUE(scanzone::imageRectFor({640, 480}, {}).isEmpty());
}

TEST(ScanZoneMapping, KnownZonesMapBothWays)
{
    const QRectF image(0, 0, 640, 480);
    const QSize frame(1280, 960);
    // A 100 x 60 widget zone covers about twice that in frame pixels.
    EXPECT_EQ(scanzone::widgetToFrame(QRect(100, 50, 100, 60), frame, image),
              QRect(200, 100, 200, 120));
    // Touching the image's right edge ends at the frame's last column.
    const QRect atEdge =
        scanzone::widgetToFrame(QRect(QPoint(600, 100), QPoint(639, 150)), frame, image);
    EXPECT_EQ(atEdge.right(), 1279);
    EXPECT_EQ(scanzone::frameToWidget(QRect(200, 100, 200, 120), frame, image),
              QRect(100, 50, 100, 60));
    // Parts outside the frame are cut off; wholly outside or empty gives nothing.
    EXPECT_EQ(scanzone::frameToWidget(QRect(1200, 900, 500, 500), frame, image),
              QRect(QPoint(600, 450), QPoint(639, 479)));
    EXPECT_TRUE(scanzone::frameToWidget(QRect(1300, 0, 10, 10), frame, image).isEmpty());
    EXPECT_TRUE(scanzone::frameToWidget(QRect(), frame, image).isEmpty());
    EXPECT_TRUE(scanzone::widgetToFrame(QRect(10, 10, 0, 5), frame, image).isEmpty());
    EXPECT_TRUE(scanzone::widgetToFrame(QRect(10, 10, 5, 5), frame, QRectF()).isEmpty());
}

// Widget → frame → widget never loses a widget pixel and grows by at most a scaled pixel per
// side; frame → widget → frame likewise, at odd scales and with letterboxing.
TEST(ScanZoneMapping, RoundTripsCoverTheZoneTightly)
{
    const struct
    {
        QSize widget;
        QSize frame;
    } setups[] = {{{640, 480}, {1280, 960}},  {{640, 480}, {1920, 1080}},
                  {{641, 479}, {1920, 1080}}, {{333, 517}, {1280, 720}},
                  {{1024, 640}, {640, 480}},  {{997, 611}, {1920, 1080}}};
    for (const auto &setup : setups) {
        const QRectF image = scanzone::imageRectFor(setup.widget, setup.frame);
        const scanzone::PixelBounds b = scanzone::imagePixelBounds(image);
        const double frameSlack = setup.frame.width() / image.width() + 1;
        const double widgetSlack = image.width() / setup.frame.width() + 1;
        for (int x = b.x0; x < b.x1 - 12; x += 37) {
            for (int y = b.y0; y < b.y1 - 12; y += 29) {
                const QRect widgetRect(QPoint(x, y), QPoint(std::min(x + 12 + x % 50, b.x1),
                                                            std::min(y + 12 + y % 40, b.y1)));
                const QRect frameRect = scanzone::widgetToFrame(widgetRect, setup.frame, image);
                ASSERT_FALSE(frameRect.isEmpty());
                EXPECT_TRUE(QRect(QPoint(0, 0), setup.frame).contains(frameRect));
                const QRect back = scanzone::frameToWidget(frameRect, setup.frame, image);
                EXPECT_TRUE(back.contains(widgetRect)) << x << "," << y;
                EXPECT_LE(widgetRect.left() - back.left(), widgetSlack);
                EXPECT_LE(back.right() - widgetRect.right(), widgetSlack);
                EXPECT_LE(back.bottom() - widgetRect.bottom(), widgetSlack);

                const QRect again = scanzone::widgetToFrame(back, setup.frame, image);
                EXPECT_TRUE(again.contains(frameRect));
                EXPECT_LE(frameRect.left() - again.left(), 2 * frameSlack);
                EXPECT_LE(again.right() - frameRect.right(), 2 * frameSlack);
            }
        }
    }
}

TEST(ScanZoneMapping, ClampKeepsPointsOnTheImagesPixels)
{
    const scanzone::PixelBounds b = scanzone::imagePixelBounds(QRectF(0, 60.5, 640, 359));
    EXPECT_EQ(b.y0, 61);
    EXPECT_EQ(b.y1, 419);
    EXPECT_EQ(scanzone::clampToImage({-5, 10}, b), QPoint(0, 61));
    EXPECT_EQ(scanzone::clampToImage({700, 500}, b), QPoint(639, 419));
}

// Caption

TEST(ScanZoneCaption, PlacementFollowsTheRoomAroundTheZone)
{
    const QFont font = scanzone::captionFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    const QRectF image(0, 0, 640, 480);

    const auto above = scanzone::captionLayout(QRect(100, 200, 200, 100), image, true, font);
    EXPECT_EQ(above.text, QStringLiteral("Зона сканирования ×"));
    EXPECT_EQ(above.rect.bottom(), 200 - 2 - 1);

    // At the image's top: inside when the zone is large enough...
    const auto inside = scanzone::captionLayout(QRect(100, 0, 300, 100), image, true, font);
    EXPECT_EQ(inside.rect.top(), 3);
    EXPECT_EQ(inside.rect.left(), 104);
    // ...else below the zone...
    const auto below = scanzone::captionLayout(QRect(100, 0, 40, 12), image, false, font);
    EXPECT_EQ(below.rect.top(), 12 + 2);
    EXPECT_EQ(below.text, QStringLiteral("Зона сканирования"));
    // ...and inside after all when there is no room below either.
    const auto squeezed =
        scanzone::captionLayout(QRect(100, 0, 40, 478), QRectF(0, 0, 640, 480), true, font);
    EXPECT_EQ(squeezed.rect.top(), 3);
    EXPECT_EQ(squeezed.text, QStringLiteral("Зона ×"));

    // A narrow image takes the short texts everywhere.
    const auto narrow =
        scanzone::captionLayout(QRect(10, 200, 60, 60), QRectF(0, 0, 90, 480), true, font);
    EXPECT_EQ(narrow.text, QStringLiteral("Зона ×"));
    EXPECT_GE(narrow.rect.left(), 0);
    EXPECT_LE(narrow.rect.right(), 89);

    EXPECT_FALSE(scanzone::captionLayout(QRect(), image, true, font).rect.isValid());
}

// Editing with the mouse and Escape, on a 640 x 480 widget.

class ZoneEditing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        widget.resize(640, 480);
        showActive(widget);
        widget.setClock([this] { return nowMs; });
        widget.setManualZoneEnabled(true);
        widget.displayFrame(solidFrame(1280, 960));
        spy = std::make_unique<QSignalSpy>(&widget, &ScannerWidget::roiChanged);
    }

    QRect lastRoi() const { return spy->last().at(0).toRect(); }
    QShortcut *escapeShortcut() const { return widget.findChild<QShortcut *>(); }
    void drawZone() { drag(widget, {100, 100}, {299, 249}); }

    qint64 nowMs = 1000;
    ScannerWidget widget;
    std::unique_ptr<QSignalSpy> spy;
};

TEST_F(ZoneEditing, DragMustExceedElevenPixelsBothWays)
{
    drag(widget, {100, 100}, {111, 110}); // 12 x 11
    EXPECT_EQ(spy->count(), 0);
    EXPECT_TRUE(widget.scanZone().isEmpty());

    drag(widget, {100, 100}, {111, 111}); // 12 x 12
    ASSERT_EQ(spy->count(), 1);
    EXPECT_EQ(lastRoi(), QRect(200, 200, 24, 24));
    EXPECT_EQ(widget.scanZone(), lastRoi());

    // Drawn backwards, the rectangle is normalised; a new drag replaces the zone.
    drag(widget, {299, 249}, {100, 100});
    ASSERT_EQ(spy->count(), 2);
    EXPECT_EQ(lastRoi(), QRect(200, 200, 400, 300));
}

TEST_F(ZoneEditing, ClicksRemoveTheZoneOnlyFromOutsideIt)
{
    drawZone();
    click(widget, {150, 150}); // inside: nothing changes
    EXPECT_EQ(spy->count(), 1);
    click(widget, {500, 400}); // outside, inside the image
    ASSERT_EQ(spy->count(), 2);
    EXPECT_TRUE(lastRoi().isEmpty());
    click(widget, {500, 400}); // no zone, nothing to emit
    EXPECT_EQ(spy->count(), 2);

    drawZone();
    click(widget, {150, 150}, Qt::RightButton);
    EXPECT_EQ(spy->count(), 4);
    EXPECT_TRUE(widget.scanZone().isEmpty());

    drawZone();
    sendMouse(widget, QEvent::MouseButtonDblClick, {150, 150}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(spy->count(), 6);
    EXPECT_TRUE(widget.scanZone().isEmpty());
}

TEST_F(ZoneEditing, CaptionClickRemovesOnlyWhenReleasedOnIt)
{
    drawZone();
    // The caption sits above the zone, starting at its left edge.
    const QPoint onCaption(110, 100 - 8);
    press(widget, onCaption);
    release(widget, {110, 102}); // released off the caption, inside the zone: it stays
    EXPECT_EQ(spy->count(), 1);

    press(widget, onCaption);
    release(widget, onCaption);
    EXPECT_EQ(spy->count(), 2);
    EXPECT_TRUE(widget.scanZone().isEmpty());
}

TEST_F(ZoneEditing, EscapeCancelsTheDragFirstThenRemovesTheZone)
{
    EXPECT_FALSE(escapeShortcut()->isEnabled()); // nothing to undo: Escape stays free
    drawZone();
    EXPECT_TRUE(escapeShortcut()->isEnabled());

    press(widget, {400, 300});
    moveHeld(widget, {500, 400});
    QTest::keyClick(&widget, Qt::Key_Escape);
    release(widget, {500, 400}); // the cancelled drag leaves nothing behind
    EXPECT_EQ(spy->count(), 1);
    EXPECT_FALSE(widget.scanZone().isEmpty());

    QTest::keyClick(&widget, Qt::Key_Escape);
    EXPECT_EQ(spy->count(), 2);
    EXPECT_TRUE(widget.scanZone().isEmpty());
    EXPECT_FALSE(escapeShortcut()->isEnabled());
}

TEST_F(ZoneEditing, ClickThatActivatesTheWindowKeepsTheZone)
{
    drawZone();
    QEvent deactivate(QEvent::WindowDeactivate);
    QEvent activate(QEvent::WindowActivate);

    QApplication::sendEvent(&widget, &deactivate);
    QApplication::sendEvent(&widget, &activate);
    nowMs += 100;
    click(widget, {500, 400});
    EXPECT_EQ(spy->count(), 1);

    QApplication::sendEvent(&widget, &deactivate);
    QApplication::sendEvent(&widget, &activate);
    nowMs += 200;
    click(widget, {500, 400});
    EXPECT_EQ(spy->count(), 2);

    // Losing activation in the middle of a drag drops the drag.
    press(widget, {100, 100});
    moveHeld(widget, {200, 200});
    QApplication::sendEvent(&widget, &deactivate);
    release(widget, {200, 200});
    EXPECT_EQ(spy->count(), 2);
}

TEST_F(ZoneEditing, SetScanZoneEmitsOnlyOnARealChange)
{
    const QRect zone(10, 20, 300, 200);
    widget.setScanZone(zone);
    widget.setScanZone(zone);
    EXPECT_EQ(spy->count(), 1);
    widget.setScanZone(QRect(5, 5, 0, 10)); // empty: the zone is removed
    EXPECT_EQ(spy->count(), 2);
    widget.setScanZone(QRect());
    EXPECT_EQ(spy->count(), 2);

    widget.setScanZone(zone);
    widget.setManualZoneEnabled(false); // switching zones off removes it, once
    EXPECT_EQ(spy->count(), 4);
    EXPECT_TRUE(lastRoi().isEmpty());
    widget.setScanZone(zone); // ignored while off
    EXPECT_EQ(spy->count(), 4);
    drag(widget, {100, 100}, {300, 300});
    EXPECT_EQ(spy->count(), 4);
}

TEST_F(ZoneEditing, NewFrameSizeClearsTheZone)
{
    drawZone();
    widget.displayFrame(solidFrame(1280, 960)); // same size: the zone stays
    EXPECT_EQ(spy->count(), 1);
    widget.displayFrame(solidFrame(1920, 1080));
    ASSERT_EQ(spy->count(), 2);
    EXPECT_TRUE(lastRoi().isEmpty());

    // A stop (reset) keeps the zone.
    drag(widget, {100, 100}, {300, 300});
    widget.resetDisplay();
    EXPECT_FALSE(widget.scanZone().isEmpty());
    EXPECT_EQ(spy->count(), 3);
}

TEST_F(ZoneEditing, LetterboxBorderClicksRemoveAndDragsStopAtTheImage)
{
    widget.displayFrame(solidFrame(1920, 1080)); // image rows 60 .. 419
    drag(widget, {100, 100}, {700, 470});
    ASSERT_EQ(spy->count(), 1);
    EXPECT_EQ(lastRoi(), QRect(QPoint(300, 120), QPoint(1919, 1079)));

    press(widget, {300, 30}); // in the dark border above the image: no drag starts
    moveHeld(widget, {400, 200});
    release(widget, {400, 200});
    ASSERT_EQ(spy->count(), 2);
    EXPECT_TRUE(lastRoi().isEmpty());
}

TEST_F(ZoneEditing, NothingHappensWithoutAFrame)
{
    widget.displayFrame(QImage());
    drag(widget, {100, 100}, {300, 300});
    EXPECT_EQ(spy->count(), 0);
    EXPECT_FALSE(escapeShortcut()->isEnabled());
}

} // namespace
