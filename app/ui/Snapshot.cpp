/*
 * Renders a window into a PNG file, and numbers such files by phase when AUTOUPDATE_SCREENSHOTS
 * names a folder.
 */
#include "Snapshot.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QWidget>

bool SaveWindowImage(QWidget& window, const QString& fileName) {
    QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // An empty mask means that no clipping shape is set, so the whole rectangle is drawn.
    const QRegion shape = window.mask().isEmpty() ? QRegion(window.rect()) : window.mask();
    window.render(&image, QPoint(), shape);
    return image.save(fileName, "PNG");
}

void SnapshotIfAsked(QWidget& window, const char* phase) {
    // Read once, at the first call; later changes to the variable have no effect.
    static const QString folder = qEnvironmentVariable("AUTOUPDATE_SCREENSHOTS");
    static int count = 0;
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    SaveWindowImage(window, QDir(folder).filePath(
                                QStringLiteral("window-%1-%2.png").arg(++count, 2, 10, QLatin1Char('0')).arg(QLatin1String(phase))));
}
