// The status bar's service lines give way by whole fields, never by part of a value.

#include "app/FieldLineLabel.h"

#include <QFontMetrics>

#include <gtest/gtest.h>

namespace {

const QString line = QStringLiteral("mean=128 std=41 clip=0.4%  →  S=3 C=40");

// The label as wide as `text` plus what the label itself needs around it; `whole` is the whole
// line as it shows.
int widthFor(const FieldLineLabel &label, const QString &whole, const QString &text)
{
    const QFontMetrics metrics = label.fontMetrics();
    return label.sizeHint().width() - metrics.horizontalAdvance(whole) +
           metrics.horizontalAdvance(text);
}

TEST(FieldLineLabel, ShowsTheLeadingWholeFieldsThatFit)
{
    FieldLineLabel label;
    label.setTextFormat(Qt::PlainText);
    label.setPlainFields(line);
    label.show(); // a hidden label learns its width when shown
    EXPECT_EQ(label.fullText(), line);
    label.resize(label.sizeHint().width(), label.sizeHint().height());
    EXPECT_EQ(label.text().toStdString(), line.toStdString());
    EXPECT_FALSE(label.isElided());

    const struct
    {
        QString room; // the text whose width the label gets
        QString shown;
    } cases[] = {
        {QStringLiteral("mean=128 std=41 clip=0.4% …"), QStringLiteral("mean=128 std=41 clip=0.4% …")},
        // One pixel short of a field: that field goes whole.
        {QStringLiteral("mean=128 std=41 clip=0.4 …"), QStringLiteral("mean=128 std=41 …")},
        {QStringLiteral("mean=1"), QStringLiteral("…")},
    };
    for (const auto &c : cases) {
        label.resize(widthFor(label, line, c.room), label.height());
        EXPECT_EQ(label.text().toStdString(), c.shown.toStdString());
        EXPECT_TRUE(label.isElided());
    }
    label.resize(label.sizeHint().width(), label.height());
    EXPECT_EQ(label.text().toStdString(), line.toStdString());
}

TEST(FieldLineLabel, RichFieldsAreMeasuredByWhatTheyShow)
{
    FieldLineLabel label;
    label.setTextFormat(Qt::RichText);
    label.setFields({QStringLiteral("Камера: 9.9 fps"),
                     QStringLiteral(" · <span style='color:#3A7A3A;'>пропуск 3%</span>")});
    label.show();
    label.resize(label.sizeHint().width(), label.sizeHint().height());
    EXPECT_FALSE(label.isElided());
    EXPECT_GE(label.width(), label.QLabel::sizeHint().width());
    label.resize(widthFor(label, QStringLiteral("Камера: 9.9 fps · пропуск 3%"),
                          QStringLiteral("Камера: 9.9 fps · пропуск")),
                 label.height());
    EXPECT_EQ(label.text().toStdString(), "Камера: 9.9 fps …");
}

} // namespace
