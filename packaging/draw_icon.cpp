// qzicon: draws the client's icon as PNG files, one per size, for the desktop's icon theme.
//   qzicon DIR SIZE...   writes DIR/SIZExSIZE.png for each SIZE
// Shapes only, scaled to each size, so that the small sizes stay sharp.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <cstdlib>

namespace {

QImage draw(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);

    // A rounded tile in the administration's red.
    QLinearGradient tile(0, 0, 0, 64);
    tile.setColorAt(0, QColor(0xd8, 0x3a, 0x2e));
    tile.setColorAt(1, QColor(0x9e, 0x1f, 0x18));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

    // A speech bubble...
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(10, 11, 44, 32), 9, 9);
    QPainterPath tail;
    tail.moveTo(18, 40);
    tail.lineTo(14, 53);
    tail.lineTo(30, 42);
    tail.closeSubpath();
    p.setBrush(QColor(0xff, 0xf8, 0xe8));
    p.drawPath(bubble.united(tail));

    // ...carrying a file down to the receiver.
    p.setBrush(QColor(0x9e, 0x1f, 0x18));
    p.drawRect(QRectF(28.5, 16, 7, 12));
    QPainterPath arrow;
    arrow.moveTo(21, 27);
    arrow.lineTo(43, 27);
    arrow.lineTo(32, 38);
    arrow.closeSubpath();
    p.drawPath(arrow);
    p.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: qzicon DIR SIZE...\n", stderr);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "qzicon: cannot make %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        int size = std::atoi(argv[i]);
        if (size < 8 || size > 1024) {
            std::fprintf(stderr, "qzicon: bad size %s\n", argv[i]);
            return 2;
        }
        QString name = dir.filePath(QStringLiteral("%1x%1.png").arg(size));
        if (!draw(size).save(name, "PNG")) {
            std::fprintf(stderr, "qzicon: cannot write %s\n", qPrintable(name));
            return 1;
        }
    }
    return 0;
}
