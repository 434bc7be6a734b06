#include "app/FieldLineLabel.h"

#include <QEvent>
#include <QRegularExpression>

namespace {

const QString ellipsis = QStringLiteral(" …");

// The characters a field of rich text shows. Its spaces stay as they are: a field's leading
// space is the gap to the one before it.
QString shownCharacters(const QString &html)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QString text = html;
    text.remove(tag);
    text.replace(QLatin1StringView("&lt;"), QLatin1StringView("<"))
        .replace(QLatin1StringView("&gt;"), QLatin1StringView(">"))
        .replace(QLatin1StringView("&quot;"), QLatin1StringView("\""))
        .replace(QLatin1StringView("&#39;"), QLatin1StringView("'"))
        .replace(QLatin1StringView("&nbsp;"), QStringLiteral(" "))
        .replace(QLatin1StringView("&amp;"), QLatin1StringView("&"));
    return text;
}

} // namespace

FieldLineLabel::FieldLineLabel(QWidget *parent) : QLabel(parent) {}

void FieldLineLabel::setFields(const QStringList &newFields)
{
    fields = newFields;
    plainFields.clear();
    for (const QString &field : fields) {
        plainFields.append(textFormat() == Qt::PlainText ? field : shownCharacters(field));
    }
    fit();
    updateGeometry();
}

void FieldLineLabel::setPlainFields(const QString &line)
{
    static const QRegularExpression field(QStringLiteral("\\s*\\S+"));
    QStringList pieces;
    for (const QRegularExpressionMatch &match : field.globalMatch(line))
        pieces.append(match.captured());
    setFields(pieces);
}

void FieldLineLabel::clearFields()
{
    setFields({});
}

// Frame, style-sheet padding and margins around the text, as QLabel's own hint for the text
// shown now counts them.
int FieldLineLabel::chromeWidth() const
{
    return QLabel::sizeHint().width() - fontMetrics().horizontalAdvance(shownPlain);
}

QSize FieldLineLabel::sizeHint() const
{
    const int text = fontMetrics().horizontalAdvance(plainFields.join(QString()));
    return {chromeWidth() + text, QLabel::sizeHint().height()};
}

QSize FieldLineLabel::minimumSizeHint() const
{
    const int text = fields.isEmpty() ? 0 : fontMetrics().horizontalAdvance(ellipsis.trimmed());
    return {chromeWidth() + text, QLabel::sizeHint().height()};
}

void FieldLineLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    fit();
}

// The style sheet sets the font when the label is first polished, after its fields came.
void FieldLineLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        fit();
        updateGeometry();
    }
}

void FieldLineLabel::fit()
{
    const int room = width() - chromeWidth();
    const QFontMetrics metrics = fontMetrics();
    qsizetype count = fields.size();
    QString plain = plainFields.join(QString());
    while (count > 0 &&
           metrics.horizontalAdvance(count < fields.size() ? plain + ellipsis : plain) > room) {
        --count;
        plain.chop(plainFields[count].size());
    }
    shownCount = count;
    QString shown;
    for (qsizetype i = 0; i < count; ++i)
        shown += fields[i];
    if (count < fields.size()) {
        const QString mark = count == 0 ? ellipsis.trimmed() : ellipsis;
        shown += mark;
        plain += mark;
    }
    shownPlain = plain;
    if (text() != shown)
        QLabel::setText(shown);
}
