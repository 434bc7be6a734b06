#pragma once

#include <QImage>
#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <random>

namespace camtest {

// Collects the Qt messages of the test's lifetime.
class MessageLog
{
public:
    MessageLog()
    {
        instance = this;
        previous = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog()
    {
        qInstallMessageHandler(previous);
        instance = nullptr;
    }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList matching(const QString &needle) const
    {
        std::lock_guard lock(mutex);
        QStringList out;
        for (const QString &line : lines)
            if (line.contains(needle))
                out << line;
        return out;
    }
    QStringList all() const
    {
        std::lock_guard lock(mutex);
        return lines;
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        lines.clear();
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        if (instance) {
            std::lock_guard lock(instance->mutex);
            instance->lines << text;
        }
    }

    static inline MessageLog *instance = nullptr;
    QtMessageHandler previous = nullptr;
    mutable std::mutex mutex;
    QStringList lines;
};

// A frame of one grey level.
inline QImage flatFrame(int grey, QSize size = {320, 240},
                        QImage::Format format = QImage::Format_RGB32)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(qRgb(grey, grey, grey));
    return format == QImage::Format_RGB32 ? image : image.convertToFormat(format);
}

// Random high-contrast blocks (a textured item); `seed` moves the texture.
inline QImage texturedFrame(unsigned seed = 1, QSize size = {320, 240}, int block = 3)
{
    QImage image(size, QImage::Format_RGB32);
    std::mt19937 random(seed);
    for (int y = 0; y < size.height(); y += block) {
        for (int x = 0; x < size.width(); x += block) {
            const int grey = (random() & 1) ? 230 : 20;
            for (int yy = y; yy < std::min(y + block, size.height()); ++yy)
                for (int xx = x; xx < std::min(x + block, size.width()); ++xx)
                    image.setPixel(xx, yy, qRgb(grey, grey, grey));
        }
    }
    return image;
}

} // namespace camtest
