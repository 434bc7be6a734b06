// Draws the style sheet's glyphs (combo and menu-button chevrons, menu check marks) as 32x32
// 32-bit bitmaps whose alpha carries the glyph, in the colours of the style sheet, and writes
// them into resources/icons. Run through generate.sh after changing a glyph; the output is
// committed.

#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

#include <cstdio>

namespace {

constexpr int iconSize = 32;

QImage drawGlyph(const QPainterPath &path, const QColor &colour)
{
    QImage image(iconSize, iconSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32); // straight alpha, as BMP stores it
}

QPainterPath chevron()
{
    QPainterPath path;
    path.moveTo(7, 12);
    path.lineTo(16, 21);
    path.lineTo(25, 12);
    return path;
}

QPainterPath checkMark()
{
    QPainterPath path;
    path.moveTo(5, 17);
    path.lineTo(12.5, 24);
    path.lineTo(27, 8);
    return path;
}

void put16(QByteArray &out, quint16 value)
{
    value = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&value), 2);
}

void put32(QByteArray &out, quint32 value)
{
    value = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&value), 4);
}

// A BMP with a version-5 header and bit-field masks, the form that carries an alpha channel
// (Qt's own BMP writer drops alpha).
QByteArray bmpWithAlpha(const QImage &image)
{
    constexpr quint32 fileHeaderSize = 14;
    constexpr quint32 infoHeaderSize = 124;
    const quint32 pixelBytes = quint32(image.width() * image.height() * 4);

    QByteArray out;
    out.append("BM", 2);
    put32(out, fileHeaderSize + infoHeaderSize + pixelBytes);
    put32(out, 0);
    put32(out, fileHeaderSize + infoHeaderSize);

    put32(out, infoHeaderSize);
    put32(out, quint32(image.width()));
    put32(out, quint32(image.height())); // positive: rows bottom-up
    put16(out, 1);                       // planes
    put16(out, 32);                      // bits per pixel
    put32(out, 3);                       // BI_BITFIELDS
    put32(out, pixelBytes);
    put32(out, 2835); // 72 dpi
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0x00FF0000u);        // red mask
    put32(out, 0x0000FF00u);        // green
    put32(out, 0x000000FFu);        // blue
    put32(out, 0xFF000000u);        // alpha
    put32(out, 0x73524742u);        // 'sRGB'
    for (int i = 0; i < 9 + 3; ++i) // end points, gamma
        put32(out, 0);
    put32(out, 4); // LCS_GM_IMAGES
    put32(out, 0); // profile data
    put32(out, 0); // profile size
    put32(out, 0); // reserved

    for (int y = image.height() - 1; y >= 0; --y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            put32(out, line[x]); // 0xAARRGGBB
    }
    return out;
}

bool writeIcon(const QDir &dir, const char *name, const QImage &image)
{
    QFile file(dir.filePath(QString::fromLatin1(name)));
    if (!file.open(QIODevice::WriteOnly) || file.write(bmpWithAlpha(image)) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        return false;
    }
    std::printf("%s\n", qPrintable(file.fileName()));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: icon_generator <output-dir>\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(QStringLiteral(".")))
        return 1;
    const struct
    {
        const char *name;
        QPainterPath path;
        const char *colour;
    } icons[] = {
        {"chevron-down.bmp", chevron(), "#7A6A5F"},
        {"chevron-down-active.bmp", chevron(), "#7A1F2B"},
        {"chevron-down-disabled.bmp", chevron(), "#C5B6A2"},
        {"check.bmp", checkMark(), "#7A1F2B"},
        {"check-disabled.bmp", checkMark(), "#B0A090"},
    };
    bool ok = true;
    for (const auto &icon : icons)
        ok = writeIcon(dir, icon.name,
                       drawGlyph(icon.path, QColor(QLatin1StringView(icon.colour)))) &&
             ok;
    return ok ? 0 : 1;
}
