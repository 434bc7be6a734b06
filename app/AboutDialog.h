#pragma once

#include <QDialog>

namespace telemetry {
class ServerSettings;
}

// "О программе": product name, version and the vendor server address that dataset upload uses.
// Read once at construction; closes with its one button.
class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    AboutDialog(const telemetry::ServerSettings &settings, QWidget *parent = nullptr);
};
