#pragma once

#include <QComboBox>

#include <functional>

// The toolbar's camera list. Opening it first refreshes the list (which may rebuild it or even
// destroy the window); an empty list shows a hint instead of an empty popup.
class CameraComboBox : public QComboBox
{
public:
    CameraComboBox(std::function<void()> onRefresh, std::function<void()> onEmpty,
                   QWidget *parent = nullptr);

    void showPopup() override;
    // At least `preferredWidth` wide where the toolbar has room; its minimum width may be less.
    QSize sizeHint() const override;
    static constexpr int preferredWidth = 240;

private:
    std::function<void()> onRefresh;
    std::function<void()> onEmpty;
};
