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

namespace {

QtMessageHandler gNextHandler = nullptr;

void SkipShapeWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message == QLatin1String("This plugin does not support setting window masks"))
        return;
    gNextHandler(type, context, message);
}

}  // namespace

void IgnoreMissingWindowShapes() {
    if (!gNextHandler)
        gNextHandler = qInstallMessageHandler(SkipShapeWarning);
}
