#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <memory>

class SnapshotScaler;

class QBoxLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;

// The result page (page 1 of the main window): the snapshot beside the decoded code, with copy,
// verify and back. Reports the operator's choice through its signals only. GUI thread only.
class ResultWidget : public QWidget
{
    Q_OBJECT

public:
    explicit ResultWidget(QWidget *parent = nullptr);
    ~ResultWidget() override;

    void setResult(const QString &code, const QImage &snapshot);
    void focusBackButton();

    // The snapshot scaled into a label area of `size` logical pixels at device pixel `ratio`
    // (below 1 counts as 1), marked with that ratio; null for a null image or an empty area.
    static QPixmap scaledSnapshot(const QImage &snapshot, QSize size, qreal ratio);

    // Scales snapshots off the GUI thread. The window hands it the decoded frame as soon as the
    // decoder confirms a code, so the scale is under way before setResult.
    std::shared_ptr<SnapshotScaler> snapshotScaler() const { return scaler; }

signals:
    void verifyRequested(QString code);
    void codeCopied();
    void backToScanRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildUi();
    void updateSnapshotPixmap();
    void fixCopyButtonWidth();
    void arrangeForWidth(int width);
    void copyCode();
    void copySelectionOrCode();

    // Snapshot beside the result, or above it when the page is too narrow for both side by side.
    QBoxLayout *pageLayout = nullptr;
    QGroupBox *snapshotBox = nullptr;
    QGroupBox *resultBox = nullptr;
    QLabel *snapshotLabel = nullptr;
    QLabel *codeLabel = nullptr;
    QPushButton *verifyBtn = nullptr;
    QPushButton *copyButton = nullptr;
    QPushButton *backButton = nullptr;
    QTimer *copyFeedbackTimer = nullptr;
    QString code;
    QImage snapshot;
    std::shared_ptr<SnapshotScaler> scaler;
    // A prepared scale still under way when the page shows: the page shows at once and the
    // snapshot follows the moment the scale is done.
    QFutureWatcher<QImage> *scaleWatcher = nullptr;
    // What the label's pixmap was scaled from: setResult and the page's show right after it ask
    // for the same pixmap, and a 1080p smooth scale is milliseconds the operator waits for.
    qint64 pixmapSourceKey = 0;
    QSize pixmapSize;
    qreal pixmapRatio = 0.0;
};
