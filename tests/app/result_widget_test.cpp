#include "app/ResultWidget.h"

#include "app/SnapshotScaler.h"

#include "ViewTestSupport.h"

#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using namespace viewtest;

const QString uin = QStringLiteral("1234567890123456");

class ResultPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QApplication::clipboard()->clear();
        page.resize(900, 500);
        page.setResult(uin, solidFrame(640, 480));
        showActive(page);
    }

    QPushButton *button(const char *name) const
    {
        return page.findChild<QPushButton *>(QLatin1StringView(name));
    }
    QPushButton *copyButton() const { return button("copyCodeBtn"); }
    QPushButton *backButton() const { return button("backToScanBtn"); }
    QTimer *feedbackTimer() const
    {
        return page.findChild<QTimer *>(QStringLiteral("copyFeedbackTimer"));
    }
    QLabel *codeLabel() const
    {
        for (QLabel *label : page.findChildren<QLabel *>())
            if (label->text() == uin)
                return label;
        return nullptr;
    }

    ResultWidget page;
};

TEST_F(ResultPage, CopyButtonCopiesShowsFeedbackAndKeepsItsWidth)
{
    QSignalSpy copied(&page, &ResultWidget::codeCopied);
    const int width = copyButton()->width();
    copyButton()->click();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::clipboard()->text(), uin);
    EXPECT_EQ(copied.count(), 1);
    EXPECT_EQ(copyButton()->text(), QStringLiteral("✓ Скопировано"));
    EXPECT_EQ(copyButton()->width(), width);
    EXPECT_TRUE(feedbackTimer()->isActive());
    EXPECT_EQ(feedbackTimer()->interval(), 1500);

    QMetaObject::invokeMethod(feedbackTimer(), "timeout");
    EXPECT_EQ(copyButton()->text(), QStringLiteral("Копировать код"));

    // A new result cuts the feedback short.
    copyButton()->click();
    page.setResult(QStringLiteral("6543210987654321"), QImage());
    EXPECT_EQ(copyButton()->text(), QStringLiteral("Копировать код"));
    EXPECT_FALSE(feedbackTimer()->isActive());
}

TEST_F(ResultPage, CtrlCCopiesTheSelectionFirst)
{
    QSignalSpy copied(&page, &ResultWidget::codeCopied);
    QLabel *label = codeLabel();
    ASSERT_NE(label, nullptr);
    label->setSelection(4, 6);
    QTest::keyClick(backButton(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("567890"));
    EXPECT_EQ(copied.count(), 0);
    EXPECT_EQ(copyButton()->text(), QStringLiteral("Копировать код"));

    label->setSelection(0, 0);
    QTest::keyClick(backButton(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), uin);
    EXPECT_EQ(copied.count(), 1);
    EXPECT_EQ(copyButton()->text(), QStringLiteral("✓ Скопировано"));
}

TEST_F(ResultPage, EscapeAnywhereAndEnterOnTheBackButtonReturnToScanning)
{
    QSignalSpy back(&page, &ResultWidget::backToScanRequested);
    EXPECT_TRUE(backButton()->hasFocus()); // shown: the back button has the focus
    QTest::keyClick(backButton(), Qt::Key_Return);
    QTest::keyClick(backButton(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(back.count(), 2);

    copyButton()->setFocus();
    QTest::keyClick(copyButton(), Qt::Key_Return); // not the back button: nothing
    EXPECT_EQ(back.count(), 2);
    QTest::keyClick(copyButton(), Qt::Key_Escape);
    EXPECT_EQ(back.count(), 3);
}

TEST_F(ResultPage, VerifySendsTheCodeOnlyWhenThereIsOne)
{
    QSignalSpy verify(&page, &ResultWidget::verifyRequested);
    QSignalSpy copied(&page, &ResultWidget::codeCopied);
    QPushButton *verifyButton = nullptr;
    for (QPushButton *b : page.findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Проверить в ГИИС ДМДК"))
            verifyButton = b;
    ASSERT_NE(verifyButton, nullptr);
    EXPECT_EQ(verifyButton->property("kind").toString(), QStringLiteral("gold"));
    EXPECT_EQ(backButton()->property("kind").toString(), QStringLiteral("primary"));
    verifyButton->click();
    ASSERT_EQ(verify.count(), 1);
    EXPECT_EQ(verify.first().at(0).toString(), uin);

    page.setResult(QString(), QImage());
    verifyButton->click();
    copyButton()->click();
    EXPECT_EQ(verify.count(), 1);
    EXPECT_EQ(copied.count(), 0);
}

TEST_F(ResultPage, NullSnapshotLeavesTheAreaEmpty)
{
    page.setResult(uin, QImage());
    for (QLabel *label : page.findChildren<QLabel *>())
        EXPECT_TRUE(label->pixmap().isNull());
}

TEST(ResultSnapshot, PixmapFollowsTheDevicePixelRatio)
{
    const QImage image = solidFrame(1600, 1200);
    const QPixmap sharp = ResultWidget::scaledSnapshot(image, {400, 300}, 2.0);
    EXPECT_EQ(sharp.size(), QSize(800, 600));
    EXPECT_EQ(sharp.devicePixelRatio(), 2.0);

    const QPixmap plain = ResultWidget::scaledSnapshot(image, {400, 300}, 0.5);
    EXPECT_EQ(plain.size(), QSize(400, 300));
    EXPECT_EQ(plain.devicePixelRatio(), 1.0);

    // Aspect ratio kept inside a wide area.
    EXPECT_EQ(ResultWidget::scaledSnapshot(image, {800, 300}, 1.0).size(), QSize(400, 300));
    EXPECT_TRUE(ResultWidget::scaledSnapshot(QImage(), {400, 300}, 1.0).isNull());
    EXPECT_TRUE(ResultWidget::scaledSnapshot(image, {0, 300}, 1.0).isNull());
}

// The snapshot is reduced smoothly: every pixel of the result averages its whole patch of the
// frame. A one-pixel checkerboard comes out grey (within what an odd-sized patch leaves over;
// a sampling scale shows black and white), and a ramp under a ±30 row pattern keeps its level.
TEST(ResultSnapshot, ReductionAveragesWholePatches)
{
    QImage board(1920, 1080, QImage::Format_RGB32);
    for (int y = 0; y < board.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(board.scanLine(y));
        for (int x = 0; x < board.width(); ++x) {
            const int fine = (x + y) % 2 ? 255 : 0;
            const int ramp = 40 + x * 160 / board.width();
            line[x] = qRgb(fine, ramp + (y % 2 ? 30 : -30), 128);
        }
    }
    for (const QSize area : {QSize(640, 360), QSize(600, 400), QSize(250, 141), QSize(1100, 620)}) {
        const QImage small = ResultWidget::scaledSnapshot(board, area, 1.0).toImage();
        ASSERT_EQ(small.size(), board.size().scaled(area, Qt::KeepAspectRatio));
        for (int y = 3; y + 3 < small.height(); y += 7) {
            for (int x = 3; x + 3 < small.width(); x += 7) {
                const QRgb pixel = small.pixel(x, y);
                const int ramp =
                    40 + int((x + 0.5) * board.width() / small.width()) * 160 / board.width();
                ASSERT_NEAR(qRed(pixel), 128, 20) << area.width() << ": " << x << "," << y;
                ASSERT_NEAR(qGreen(pixel), ramp, 12) << area.width() << ": " << x << "," << y;
                ASSERT_EQ(qBlue(pixel), 128);
            }
        }
    }
}

// A scale made ahead on the scaler's thread is the page's own smooth scale, and it is used only
// for the image and the area it was made for.
TEST(ResultSnapshot, PreparedScaleIsUsedOnlyForItsOwnImageAndArea)
{
    QImage ramp(1920, 1080, QImage::Format_RGB32);
    for (int y = 0; y < ramp.height(); ++y)
        for (int x = 0; x < ramp.width(); ++x)
            ramp.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 251));
    const QSize area(640, 400);
    SnapshotScaler scaler;
    scaler.setTarget(area, 1.0);
    scaler.prepare(ramp);
    EXPECT_EQ(scaler.take(ramp, area, 1.0).toImage(), SnapshotScaler::scale(ramp, area, 1.0));

    scaler.prepare(ramp);
    EXPECT_EQ(scaler.take(ramp, {320, 200}, 1.0).size(), QSize(320, 180)); // the area changed
    const QImage other = solidFrame(1920, 1080, Qt::blue);
    scaler.prepare(ramp);
    EXPECT_EQ(scaler.take(other, area, 1.0).toImage().pixelColor(5, 5), QColor(Qt::blue));
}

QColor snapshotColour(ResultWidget &page)
{
    for (QLabel *label : page.findChildren<QLabel *>()) {
        const QPixmap pixmap = label->pixmap();
        if (!pixmap.isNull())
            return pixmap.toImage().pixelColor(pixmap.width() / 2, pixmap.height() / 2);
    }
    return {};
}

// The page as the window holds it, behind the scanner page until a code is read: it shows the
// snapshot of the result it was given, whatever frame the scaler was handed ahead of it.
TEST(ResultSnapshot, ShownPageHoldsTheSnapshotOfItsOwnResult)
{
    QStackedWidget pages;
    pages.addWidget(new QWidget);
    auto *page = new ResultWidget;
    pages.addWidget(page);
    pages.resize(900, 500);
    showActive(pages);
    const auto showResult = [&](const QImage &frame, const QImage &handedAhead) {
        pages.setCurrentIndex(0);
        page->snapshotScaler()->prepare(handedAhead);
        page->setResult(uin, frame);
        pages.setCurrentIndex(1);
        // A scale still under way shows nothing rather than the last result's picture.
        const QColor atOnce = snapshotColour(*page);
        EXPECT_TRUE(!atOnce.isValid() || atOnce == frame.pixelColor(0, 0));
        EXPECT_TRUE(QTest::qWaitFor([&] { return snapshotColour(*page).isValid(); }, 5000));
        return snapshotColour(*page);
    };
    const QImage red = solidFrame(1920, 1080, Qt::red);
    const QImage green = solidFrame(1920, 1080, Qt::green);
    const QImage yellow = solidFrame(1920, 1080, Qt::yellow);
    const QImage blue = solidFrame(1920, 1080, Qt::blue);
    EXPECT_EQ(showResult(red, QImage()), QColor(Qt::red));   // the first: no area known yet
    EXPECT_EQ(showResult(green, green), QColor(Qt::green));  // its own frame, ahead
    EXPECT_EQ(showResult(yellow, blue), QColor(Qt::yellow)); // another frame ahead

    // A result the page is not shown for still reaches the label.
    pages.setCurrentIndex(0);
    page->setResult(uin, solidFrame(1920, 1080, Qt::white));
    EXPECT_TRUE(QTest::qWaitFor([&] { return snapshotColour(*page) == QColor(Qt::white); }, 5000));
}

} // namespace
