/*
 * Builds message boxes from UserFacingError values and reads back their title, text, details and
 * buttons without showing them. Most tests fill in an error, pass it through boxFor and inspect
 * the resulting box; each call builds a new one, so a change to the error shows only in the next
 * box. localizeStandardButtons is also called directly, on boxes that got buttons later or were
 * built by hand. The boxes are widgets, so a QApplication must exist before these tests run.
 */
#include "app/boxes/MessageBoxes.h"

#include <QAbstractButton>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The box gets no parent, so the returned pointer is its only owner. In a chained call such as
// boxFor(error)->text() the box lives until the end of the full expression.
std::unique_ptr<QMessageBox> boxFor(const UserFacingError &error,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton defaultButton = QMessageBox::Ok)
{
    return std::unique_ptr<QMessageBox>(
        makeUserErrorBox(nullptr, QMessageBox::Warning, error, buttons, defaultButton));
}

TEST(MessageBoxes, TitleFallsBackToTheProductName)
{
    UserFacingError error;
    error.message = QStringLiteral("Камера занята.");
    EXPECT_EQ(boxFor(error)->windowTitle(), QStringLiteral("Quorvanta"));
    error.title = QStringLiteral("Ошибка камеры");
    EXPECT_EQ(boxFor(error)->windowTitle(), QStringLiteral("Ошибка камеры"));
}

TEST(MessageBoxes, TextIsPlainMessageWithNumberedNonBlankHints)
{
    UserFacingError error;
    error.message = QStringLiteral("<b>Камера</b> занята.");
    // Two of the four hints are blank. Numbers count only the hints that are kept, so the fourth
    // entry comes out as 2, and the spaces around the second are trimmed.
    error.hints = {QStringLiteral("  "), QStringLiteral(" Закройте другие программы "), QString(),
                   QStringLiteral("Нажмите «Старт»")};
    const auto box = boxFor(error);
    // Plain text format makes the <b> tags in the message appear literally instead of being
    // rendered as markup.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), QStringLiteral("<b>Камера</b> занята.\n\nЧто можно сделать:"
                                          "\n1. Закройте другие программы\n2. Нажмите «Старт»"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);

    // With only blank hints the heading must vanish too, not just the numbered lines.
    error.hints = {QStringLiteral(" "), QString()};
    EXPECT_EQ(boxFor(error)->text(), QStringLiteral("<b>Камера</b> занята."));
    EXPECT_EQ(boxFor(UserFacingError())->text(),
              QStringLiteral("Произошла непредвиденная ошибка."));
}

TEST(MessageBoxes, DetailsOnlyWhenTheSanitisedDetailsAreUsable)
{
    const struct
    {
        QString details;
        QString shown;
    } cases[] = {
        {QString(), QString()},
        {QStringLiteral("\x01\x02\x03 \x1f"), QString()},
        {QStringLiteral("???? ?? ???"), QString()},
        {QStringLiteral("bad \uFFFD bytes"), QString()},
        {QStringLiteral("  HRESULT 0x80070005\n\x07"), QStringLiteral("HRESULT 0x80070005")},
    };
    for (const auto &c : cases) {
        UserFacingError error;
        error.message = QStringLiteral("Нет доступа к камере.");
        error.details = c.details;
        const auto box = boxFor(error);
        EXPECT_EQ(box->detailedText(), c.shown) << c.details.toStdString();
        // The details button (Qt's own) is there exactly when there are details, in Russian.
        QAbstractButton *detailsButton = nullptr;
        // The box's only other button is Ok, which has the accept role, so the action role singles
        // out the details button.
        for (QAbstractButton *button : box->buttons())
            if (box->buttonRole(button) == QMessageBox::ActionRole)
                detailsButton = button;
        EXPECT_EQ(detailsButton != nullptr, !c.shown.isEmpty());
        // A failed EXPECT does not stop the test, so a missing button must not be dereferenced.
        if (detailsButton) {
            EXPECT_EQ(detailsButton->text(), QStringLiteral("Подробнее…"));
        }
    }
}

TEST(MessageBoxes, StandardButtonsAreRussianAndCustomButtonsKeepTheirTexts)
{
    const auto okBox = boxFor(UserFacingError());
    // Cyrillic О (U+041E) and К (U+041A), not Latin O and K.
    EXPECT_EQ(okBox->button(QMessageBox::Ok)->text(), QString::fromUtf16(u"\u041E\u041A"));
    EXPECT_EQ(okBox->defaultButton(), okBox->button(QMessageBox::Ok));

    // No is neither the helper's default argument nor the first button, so this shows that the
    // requested default is passed on.
    const auto choiceBox =
        boxFor(UserFacingError(), QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
               QMessageBox::No);
    EXPECT_EQ(choiceBox->button(QMessageBox::Yes)->text(), QStringLiteral("Да"));
    EXPECT_EQ(choiceBox->button(QMessageBox::No)->text(), QStringLiteral("Нет"));
    EXPECT_EQ(choiceBox->button(QMessageBox::Cancel)->text(), QStringLiteral("Отмена"));
    EXPECT_EQ(choiceBox->defaultButton(), choiceBox->button(QMessageBox::No));

    const auto customBox = boxFor(UserFacingError(), QMessageBox::NoButton, QMessageBox::NoButton);
    QPushButton *copy =
        customBox->addButton(QStringLiteral("Скопировать ссылку"), QMessageBox::AcceptRole);
    // Close is added after the box was made, so it needs the explicit localizing call below.
    customBox->addButton(QMessageBox::Close);
    localizeStandardButtons(customBox.get());
    EXPECT_EQ(copy->text(), QStringLiteral("Скопировать ссылку"));
    EXPECT_EQ(customBox->button(QMessageBox::Close)->text(), QStringLiteral("Закрыть"));
    EXPECT_EQ(customBox->button(QMessageBox::Ok), nullptr);
}

TEST(MessageBoxes, LocalizesBoxesBuiltElsewhere)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("x"),
                    QMessageBox::Retry | QMessageBox::Close);
    // As a desktop style that gives standard buttons stock icons builds them.
    QPixmap stock(16, 16);
    stock.fill(Qt::red);
    // Gives the button a non-null icon, so the isNull check below proves that localizing removed
    // it.
    box.button(QMessageBox::Close)->setIcon(QIcon(stock));
    localizeStandardButtons(&box);
    EXPECT_EQ(box.button(QMessageBox::Retry)->text(), QStringLiteral("Повторить"));
    EXPECT_EQ(box.button(QMessageBox::Close)->text(), QStringLiteral("Закрыть"));
    EXPECT_TRUE(box.button(QMessageBox::Close)->icon().isNull());
    // Passes simply by returning: a null box must be accepted.
    localizeStandardButtons(nullptr);
}

#ifndef Q_OS_WIN
TEST(MessageBoxes, CameraPrivacyPageDoesNotExistHere)
{
    EXPECT_FALSE(openCameraPrivacySettings());
}
#endif

} // namespace
