#pragma once

#include <QLabel>
#include <QStringList>

// A one-line label of fields (a service line in the status bar) that gives way by whole fields:
// when its width cannot hold the whole line it shows the leading fields that fit and "…", so no
// value is ever cut in the middle. The fields may be rich text; joined they give the whole line.
class FieldLineLabel : public QLabel
{
public:
    explicit FieldLineLabel(QWidget *parent = nullptr);

    void setFields(const QStringList &fields);
    // Plain text: each run of spaces begins a new field.
    void setPlainFields(const QString &line);
    void clearFields();
    QString fullText() const { return fields.join(QString()); }
    bool isElided() const { return shownCount < fields.size(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    int chromeWidth() const;
    void fit();

    QStringList fields;
    QStringList plainFields;
    QString shownPlain; // what the label shows now, as plain text
    qsizetype shownCount = 0;
};
