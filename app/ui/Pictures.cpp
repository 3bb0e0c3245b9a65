/*
 * Paints each picture afresh when asked and keeps none between calls. The public functions choose
 * sizes and colours and leave the shared work to helpers: FillVertical and PaintTitleBar cover the
 * backgrounds, ButtonFace makes the rounded faces, and DialogButton adds a tick or a cross to one.
 * Button colours pass through Tint first, so one base colour serves every state. A picture that is
 * not wholly painted over starts from a transparent fill.
 */
#include "Pictures.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace Pictures {

namespace {

const QColor Accent{42, 111, 181};
const QColor AccentLight{61, 143, 217};
const QColor Line{183, 203, 227};

// Disabled gives one fixed grey whatever the base colour. bsUp breaks out to the final return and
// keeps c as it is.
QColor Tint(const QColor& c, TBitmapButton::TState state) {
    switch (state) {
    case TBitmapButton::bsHot: return c.lighter(112);
    case TBitmapButton::bsDown: return c.darker(118);
    case TBitmapButton::bsDisabled: return QColor(170, 174, 180);
    case TBitmapButton::bsUp: break;
    }
    return c;
}

void FillVertical(QPainter& p, QRect r, QColor top, QColor bottom) {
    // QRect::bottom() is the last row inside the rectangle, so one is added to reach its lower
    // edge: a bar 45 high at 0 blends from 0 to 45.
    QLinearGradient g(0, r.top(), 0, r.bottom() + 1);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(r, g);
}

// A title bar: light towards the top, an accent strip above, a line below.
void PaintTitleBar(QPainter& p, QRect r, QColor top, int strip) {
    FillVertical(p, r, top, QColor(214, 228, 245));
    p.fillRect(r.left(), r.top(), r.width(), strip, Accent);
    p.setPen(Line);
    p.drawLine(r.left(), r.bottom(), r.right(), r.bottom());
}

// A rounded face on a transparent ground: the antialiased edge blends with
// whatever lies under the button, not with a key colour.
QPixmap ButtonFace(QSize size, QColor top, QColor bottom) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    QPainterPath path;
    // The half-pixel inset puts the one-pixel pen on pixel centres. For 112 by 36 the path runs
    // from 0.5 to 111.5 across and from 0.5 to 35.5 down, so the border stays sharp and inside the
    // image.
    path.addRoundedRect(QRectF(0.5, 0.5, size.width() - 1, size.height() - 1), 5, 5);
    p.fillPath(path, g);
    p.setPen(QPen(bottom.darker(120), 1));
    p.drawPath(path);
    p.end();
    return QPixmap::fromImage(image);
}

QPixmap DialogButton(QColor base, TBitmapButton::TState state, bool tick) {
    const QColor c = Tint(base, state);
    QPixmap pixmap = ButtonFace({112, 36}, c.lighter(115), c);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The caption begins with spaces that leave room for this mark.
    const QPointF o(27, 12);
    if (tick) {
        p.drawPolyline(QList<QPointF>{o + QPointF(0, 6), o + QPointF(4, 10), o + QPointF(12, 1)});
    } else {
        p.drawLine(o + QPointF(1, 1), o + QPointF(11, 11));
        p.drawLine(o + QPointF(11, 1), o + QPointF(1, 11));
    }
    return pixmap;
}

}  // namespace

QPixmap MainBackground() {
    QPixmap pixmap(322, 186);
    QPainter p(&pixmap);
    // A little darker than white, so that the white progress bar stands out.
    FillVertical(p, pixmap.rect(), QColor(244, 247, 251), QColor(228, 235, 244));
    PaintTitleBar(p, QRect(0, 0, 322, 45), QColor(232, 240, 250), 3);
    p.setPen(Line);
    // A one-pixel outline covers one pixel more than the given width and height, so 321 by 185
    // frames all 322 by 186 pixels. It comes last to lie over the ends of the title bar.
    p.drawRect(0, 0, 321, 185);
    return pixmap;
}

QPixmap CloseGlyph() {
    QPixmap pixmap(30, 30);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(90, 107, 127), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(10, 10), QPointF(20, 20));
    p.drawLine(QPointF(20, 10), QPointF(10, 20));
    return pixmap;
}

QPixmap CloseButton(TBitmapButton::TState state) {
    const QColor c = Tint(Accent, state);
    // Both colours are tinted, so a disabled button has the same grey at top and bottom and its
    // face is flat.
    return ButtonFace({92, 36}, Tint(AccentLight, state), c);
}

QPixmap DialogTitle() {
    QPixmap pixmap(379, 30);
    QPainter p(&pixmap);
    PaintTitleBar(p, pixmap.rect(), QColor(236, 243, 251), 2);
    return pixmap;
}

QPixmap OKButton(TBitmapButton::TState state) { return DialogButton(Accent, state, true); }

QPixmap CancelButton(TBitmapButton::TState state) {
    return DialogButton(QColor(122, 134, 148), state, false);
}

QIcon AppIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // The drawing is laid out on a 32-pixel grid and scaled: at size 48, s is 1.5 and the
        // arrow's pen is 4.5 pixels wide.
        const qreal s = size / 32.0;
        QPainterPath face;
        face.addRoundedRect(QRectF(1, 1, size - 2, size - 2), 6 * s, 6 * s);
        QLinearGradient g(0, 0, 0, size);
        g.setColorAt(0, AccentLight);
        g.setColorAt(1, Accent);
        p.fillPath(face, g);
        // A downward arrow onto a tray: fetch and install.
        p.setPen(QPen(Qt::white, 3 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(16 * s, 7 * s), QPointF(16 * s, 19 * s));
        p.drawPolyline(QList<QPointF>{{10 * s, 14 * s}, {16 * s, 20 * s}, {22 * s, 14 * s}});
        p.drawLine(QPointF(9 * s, 25 * s), QPointF(23 * s, 25 * s));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace Pictures
