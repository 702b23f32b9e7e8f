// icons.cpp -- draws the house and the globe-with-arrow images with QPainter.
#include "app/qt/icons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace kestrun {

namespace {

// Filled with transparent, so only the painted shapes are opaque in the image's alpha.
QPixmap Blank(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    return pm;
}

}  // namespace

QPixmap DrawHouseIcon(int size) {
    QPixmap pm = Blank(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Every coordinate below is on a 32-unit grid; size 16 scales by 0.5, size 64 by 2.
    p.scale(size / 32.0, size / 32.0);

    // Walls.
    QLinearGradient wall(0, 14, 0, 30);
    wall.setColorAt(0, QColor(250, 236, 200));
    wall.setColorAt(1, QColor(222, 196, 140));
    p.setPen(QPen(QColor(120, 90, 50), 1));
    p.setBrush(wall);
    // The .5 offsets put the edges of a 1-unit pen on pixel centres, so at size 32 the antialiased
    // outlines stay sharp.
    p.drawRect(QRectF(7.5, 14.5, 17, 15));

    // Door and window.
    p.setBrush(QColor(140, 85, 40));
    p.drawRect(QRectF(13.5, 20.5, 5, 9));
    p.setBrush(QColor(150, 200, 240));
    p.setPen(QPen(QColor(70, 100, 140), 1));
    p.drawRect(QRectF(9.5, 17.5, 3, 3));
    p.drawRect(QRectF(19.5, 17.5, 3, 3));

    // Chimney, then the roof over it.
    p.setPen(QPen(QColor(110, 40, 30), 1));
    p.setBrush(QColor(160, 60, 45));
    // Drawn before the roof, so the roof paints over the chimney's lower part and only its top
    // shows above the slope.
    p.drawRect(QRectF(21.5, 5.5, 3, 7));
    QPainterPath roof;
    roof.moveTo(3, 16);
    roof.lineTo(16, 3.5);
    roof.lineTo(29, 16);
    roof.closeSubpath();
    QLinearGradient tiles(0, 3, 0, 16);
    tiles.setColorAt(0, QColor(225, 80, 55));
    tiles.setColorAt(1, QColor(170, 40, 30));
    p.setPen(QPen(QColor(110, 30, 20), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(tiles);
    p.drawPath(roof);
    return pm;
}

QPixmap DrawGlobeDownloadIcon(int size) {
    QPixmap pm = Blank(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);

    // Globe: a shaded sphere with meridians and parallels.
    const QRectF globe(1.5, 1.5, 24, 24);
    QRadialGradient sea(QPointF(9, 8), 22);
    sea.setColorAt(0, QColor(170, 215, 255));
    sea.setColorAt(1, QColor(30, 95, 185));
    p.setPen(QPen(QColor(20, 60, 130), 1));
    p.setBrush(sea);
    p.drawEllipse(globe);
    p.setBrush(Qt::NoBrush);
    // White at alpha 170, so the sea's shading shows through the grid lines.
    p.setPen(QPen(QColor(235, 245, 255, 170), 0.9));
    p.drawEllipse(QRectF(8.5, 1.5, 10, 24));
    p.drawLine(QPointF(13.5, 1.5), QPointF(13.5, 25.5));
    p.drawLine(QPointF(1.5, 13.5), QPointF(25.5, 13.5));
    // Arc angles are in sixteenths of a degree: this arc runs over the upper half from 0 to 180
    // degrees, the next over the lower half from 180 on, curving like parallels.
    p.drawArc(QRectF(3, 5, 21, 6), 0, 180 * 16);
    p.drawArc(QRectF(3, 16, 21, 6), 180 * 16, 180 * 16);

    // Green arrow pointing down, in the lower right corner.
    QPainterPath arrow;
    // The shaft spans x 20 to 27 from y 13 to 21, then the head widens to x 16 to 31 and ends at
    // the tip (23.5, 30.5), over the globe's lower right.
    arrow.moveTo(20, 13);
    arrow.lineTo(27, 13);
    arrow.lineTo(27, 21);
    arrow.lineTo(31, 21);
    arrow.lineTo(23.5, 30.5);
    arrow.lineTo(16, 21);
    arrow.lineTo(20, 21);
    arrow.closeSubpath();
    // The gradient runs horizontally across the arrow's full width, from x 16 to 31.
    QLinearGradient green(16, 0, 31, 0);
    green.setColorAt(0, QColor(120, 220, 90));
    green.setColorAt(1, QColor(30, 150, 40));
    p.setPen(QPen(QColor(15, 90, 20), 1.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(green);
    p.drawPath(arrow);
    return pm;
}

}  // namespace kestrun
