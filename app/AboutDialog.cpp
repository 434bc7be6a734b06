/*
 * Builds the whole box in one constructor: a header with the version, one form row with the server
 * address, and a button row. The settings are only read while the constructor runs and no
 * reference to them is kept.
 */
#include "app/AboutDialog.h"

#include "app/Startup.h"
#include "telemetry/ServerSettings.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

AboutDialog::AboutDialog(const telemetry::ServerSettings &settings, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("О программе"));
    setMinimumWidth(480);

    auto *layout = new QVBoxLayout(this);

    // The version is inserted into markup, so it is escaped first: "1<2" would otherwise open a
    // tag and lose text.
    auto *header = new QLabel(QStringLiteral("<h2 style='color:#7A1F2B; margin: 0'>Quorvanta</h2>"
                                             "<span style='color:#7A6A5F'>Версия %1</span>")
                                  .arg(resolvedAppVersion().toHtmlEscaped()),
                              this);
    header->setTextFormat(Qt::RichText);
    header->setObjectName(QStringLiteral("aboutHeader"));
    layout->addWidget(header);
    layout->addSpacing(8);

    auto *form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignRight);
    form->setSpacing(8);
    // A build without a server uploads nothing; say so instead of leaving the row blank.
    const QString address = settings.serverBaseUrl();
    auto *server = new QLabel(address.isEmpty() ? QStringLiteral("не задан") : address, this);
    server->setObjectName(QStringLiteral("aboutServer"));
    // Unlike the header, the address is not escaped; plain text format makes any markup characters
    // in it show literally.
    server->setTextFormat(Qt::PlainText);
    server->setStyleSheet(QStringLiteral("color: #7A6A5F; font-family: Consolas, monospace;"));
    server->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("Сервер:"), server);
    layout->addLayout(form);
    layout->addSpacing(12);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch();
    auto *close = new QPushButton(QStringLiteral("Закрыть"), this);
    close->setDefault(true);
    // accept() ends a running exec() with Accepted. As the default button it also answers Enter.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}
