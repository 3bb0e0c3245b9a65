/*
 * Draws a window into a transparent image of its own size, clipped to its mask if it has one.
 */
#include "Offscreen.h"

#include <QPainter>
#include <QRegion>
#include <QWidget>

QImage RenderWindow(QWidget& window) {
    QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QRegion shape = window.mask().isEmpty() ? QRegion(window.rect()) : window.mask();
    window.render(&image, QPoint(), shape);
    return image;
}
