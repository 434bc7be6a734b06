/*
 * Keeps the result page's picture, code text and buttons in step with the last result. setResult
 * stores the code and image, and updateSnapshotPixmap turns that image into the label's pixmap; it
 * runs again on resize, on show and when a background scale finishes. Each run either keeps the
 * current pixmap, waits for a scale still under way, or takes the picture from the shared scaler.
 * Buttons and shortcuts meet in the same slots and signals, so mouse and keyboard have the same
 * effect. The layout has to settle before the picture is scaled, because the label's size decides
 * the scale.
 */
#include "app/ResultWidget.h"

#include "app/SnapshotScaler.h"

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int copyFeedbackMs = 1500;

QString copyText()
{
    return QStringLiteral("Копировать код");
}

QString copiedText()
{
    return QStringLiteral("✓ Скопировано");
}

} // namespace

ResultWidget::ResultWidget(QWidget *parent)
    : QWidget(parent), scaler(std::make_shared<SnapshotScaler>()),
      scaleWatcher(new QFutureWatcher<QImage>(this))
{
    buildUi();
    // The finished image is not read from the watcher. The update runs again and asks the scaler
    // with the snapshot, size and ratio of that moment, which may have changed since the scale
    // began.
    connect(scaleWatcher, &QFutureWatcher<QImage>::finished, this,
            [this] { updateSnapshotPixmap(); });
}

ResultWidget::~ResultWidget() = default;

void ResultWidget::buildUi()
{
    pageLayout = new QHBoxLayout(this);

    snapshotBox = new QGroupBox(QStringLiteral("Снимок"), this);
    auto *snapshotLayout = new QVBoxLayout(snapshotBox);
    snapshotLabel = new QLabel(snapshotBox);
    // With the Ignored policy below, this minimum is the only floor the layout sees for the label.
    // It also enters snapshotBox's minimumSizeHint, from which arrangeForWidth decides when to
    // stack.
    snapshotLabel->setMinimumSize(320, 240);
    // The pixmap follows the label's size, never the other way round.
    snapshotLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    snapshotLabel->setAlignment(Qt::AlignCenter);
    snapshotLabel->setStyleSheet(QStringLiteral(
        "background-color: #2E1A1E; border: 1px solid #E0D3B8; border-radius: 4px;"));
    snapshotLayout->addWidget(snapshotLabel);
    pageLayout->addWidget(snapshotBox, 2);

    resultBox = new QGroupBox(QStringLiteral("Результат"), this);
    auto *resultLayout = new QVBoxLayout(resultBox);
    auto *caption = new QLabel(QStringLiteral("Считанный код:"), resultBox);
    caption->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 13px; color: #7A1F2B;"));
    resultLayout->addWidget(caption);
    codeLabel = new QLabel(resultBox);
    // Without this QLabel guesses the format, and a code containing markup characters could be
    // rendered as rich text.
    codeLabel->setTextFormat(Qt::PlainText);
    codeLabel->setWordWrap(true);
    codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    codeLabel->setStyleSheet(QStringLiteral(
        "background-color: #FFFFFF;color: #2E1A1E;padding: 12px 14px;"
        "border: 1px solid #C9A961;border-radius: 4px;"
        "font-family: 'Cascadia Mono', Consolas, 'Courier New', monospace;font-size: 18px;"
        "font-weight: 600;letter-spacing: 1px;"));
    resultLayout->addWidget(codeLabel);
    resultLayout->addStretch();

    auto *actions = new QVBoxLayout;
    actions->setSpacing(8);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    copyButton = new QPushButton(copyText(), resultBox);
    copyButton->setObjectName(QStringLiteral("copyCodeBtn"));
    copyButton->setToolTip(QStringLiteral("Скопировать код (Ctrl+C)"));
    fixCopyButtonWidth();
    verifyBtn = new QPushButton(QStringLiteral("Проверить в ГИИС ДМДК"), resultBox);
    verifyBtn->setProperty("kind", QStringLiteral("gold"));
    row->addWidget(copyButton, 1);
    row->addWidget(verifyBtn, 1);
    actions->addLayout(row);
    backButton = new QPushButton(QStringLiteral("Назад к сканированию"), resultBox);
    backButton->setObjectName(QStringLiteral("backToScanBtn"));
    backButton->setToolTip(QStringLiteral("Вернуться к сканированию (Esc)"));
    backButton->setProperty("kind", QStringLiteral("primary"));
    actions->addWidget(backButton);
    resultLayout->addLayout(actions);
    pageLayout->addWidget(resultBox, 1);

    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Active only while the page or a child of it has the focus, which is one reason showEvent
    // focuses backButton.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &ResultWidget::backToScanRequested);
    // Return and the keypad's Enter are different keys in Qt. WidgetShortcut limits both to a
    // focused backButton, so pressing them on another button does not leave the page.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *confirm = new QShortcut(QKeySequence(key), backButton);
        confirm->setContext(Qt::WidgetShortcut);
        connect(confirm, &QShortcut::activated, backButton, &QPushButton::click);
    }
    auto *copy = new QShortcut(QKeySequence::Copy, this);
    copy->setContext(Qt::WidgetWithChildrenShortcut);
    connect(copy, &QShortcut::activated, this, &ResultWidget::copySelectionOrCode);

    copyFeedbackTimer = new QTimer(this);
    copyFeedbackTimer->setObjectName(QStringLiteral("copyFeedbackTimer"));
    copyFeedbackTimer->setSingleShot(true);
    copyFeedbackTimer->setInterval(copyFeedbackMs);
    connect(copyFeedbackTimer, &QTimer::timeout, this, [this] { copyButton->setText(copyText()); });

    connect(copyButton, &QPushButton::clicked, this, &ResultWidget::copyCode);
    connect(verifyBtn, &QPushButton::clicked, this, [this] {
        if (!code.isEmpty())
            emit verifyRequested(code);
    });
    connect(backButton, &QPushButton::clicked, this, &ResultWidget::backToScanRequested);
}

void ResultWidget::fixCopyButtonWidth()
{
    // Wide enough for both texts, so the feedback text never shifts the buttons.
    const QFontMetrics metrics(copyButton->font());
    copyButton->setMinimumWidth(
        std::max(metrics.horizontalAdvance(copyText()), metrics.horizontalAdvance(copiedText())) +
        36);
}

// Compares the page width with what both boxes need at their minimum. With hints of 350 and 300,
// spacing 6 and margins of 9 on each side the limit is 674: a width of 673 stacks the boxes, 674
// keeps them side by side.
void ResultWidget::arrangeForWidth(int width)
{
    const QMargins margins = pageLayout->contentsMargins();
    const int sideBySide = snapshotBox->minimumSizeHint().width() +
                           resultBox->minimumSizeHint().width() + pageLayout->spacing() +
                           margins.left() + margins.right();
    const bool stacked = width < sideBySide;
    const auto direction = stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    if (pageLayout->direction() == direction)
        return;
    pageLayout->setDirection(direction);
    // Stacked, the snapshot takes the height the code and the buttons leave.
    pageLayout->setStretchFactor(snapshotBox, stacked ? 1 : 2);
    pageLayout->setStretchFactor(resultBox, stacked ? 0 : 1);
    pageLayout->activate(); // the snapshot is scaled to the label's new size right after
}

void ResultWidget::setResult(const QString &newCode, const QImage &newSnapshot)
{
    code = newCode;
    snapshot = newSnapshot;
    codeLabel->setText(code);
    // The "copied" text belongs to the previous code; left standing, it would claim that the new
    // one is already on the clipboard.
    copyFeedbackTimer->stop();
    copyButton->setText(copyText());
    // A hidden page is shown next: its scale runs meanwhile, unless the decoder's worker started
    // it already, and the snapshot follows as soon as it is done.
    if (!isVisible())
        scaler->prepare(snapshot);
    updateSnapshotPixmap();
    verifyBtn->setEnabled(true);
}

void ResultWidget::focusBackButton()
{
    backButton->setFocus(Qt::OtherFocusReason);
}

void ResultWidget::copyCode()
{
    if (code.isEmpty())
        return;
    QApplication::clipboard()->setText(code, QClipboard::Clipboard);
    copyButton->setText(copiedText());
    // Starting a running timer restarts it, so after repeated copies the text stays for the full
    // interval from the last one.
    copyFeedbackTimer->start();
    emit codeCopied();
}

// A selected part of the code is copied silently. Without a selection the button is clicked, so
// the shortcut also gives the feedback text and the codeCopied signal.
void ResultWidget::copySelectionOrCode()
{
    if (codeLabel->hasSelectedText())
        QApplication::clipboard()->setText(codeLabel->selectedText(), QClipboard::Clipboard);
    else
        copyButton->click();
}

// Scaling works on a QImage, which Qt allows on any thread; only the last step makes a QPixmap,
// which belongs to the GUI thread.
QPixmap ResultWidget::scaledSnapshot(const QImage &image, QSize size, qreal ratio)
{
    return SnapshotScaler::toPixmap(SnapshotScaler::scale(image, size, ratio), ratio);
}

void ResultWidget::updateSnapshotPixmap()
{
    const QSize size = snapshotLabel->contentsRect().size();
    const qreal ratio = snapshotLabel->devicePixelRatioF();
    scaler->setTarget(size, ratio); // where the next snapshot goes
    // A null image has cacheKey 0, the same value that marks a cleared label, hence the isNull
    // test first. When setResult is followed by showEvent at an unchanged size and ratio, the
    // second call ends here.
    if (!snapshot.isNull() && snapshot.cacheKey() == pixmapSourceKey && size == pixmapSize &&
        ratio == pixmapRatio && !snapshotLabel->pixmap().isNull())
        return; // already showing exactly this
    if (const QFuture<QImage> scaling = scaler->running(snapshot, size, ratio); scaling.isValid()) {
        // Never the last result's picture beside this code, even for a moment.
        snapshotLabel->clear();
        // Zero makes the call triggered by the finished signal go past the check above. setFuture
        // also drops the future watched before, so an outdated scale no longer triggers an update.
        pixmapSourceKey = 0;
        scaleWatcher->setFuture(scaling);
        return;
    }
    const QPixmap pixmap = scaler->take(snapshot, size, ratio);
    if (pixmap.isNull()) {
        snapshotLabel->clear();
        pixmapSourceKey = 0;
        return;
    }
    snapshotLabel->setPixmap(pixmap);
    pixmapSourceKey = snapshot.cacheKey();
    pixmapSize = size;
    pixmapRatio = ratio;
}

void ResultWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Must precede the pixmap update: a change of direction gives the label a new size, and
    // scaling first would use the old one.
    arrangeForWidth(event->size().width());
    updateSnapshotPixmap();
}

void ResultWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The application's style sheet may have changed the button's font since construction.
    fixCopyButtonWidth();
    updateSnapshotPixmap();
    focusBackButton();
}
