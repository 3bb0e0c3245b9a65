/*
 * Draws pictures, a button and a progress bar with QPainter and turns raw mouse and key events
 * into signals. Setters store a value and ask for a repaint with update(); the paint handlers read
 * the stored state later. A drag crosses two classes: the picture reports press and move
 * positions, and its owner hands them to TDragRule, which moves the window. The free functions
 * that place or shape a window read its current size, so they belong after sizing.
 */
#include "Controls.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QRegion>
#include <QScreen>

#include <algorithm>

namespace {

QFont MakeFont(const QStringList& families, int pixelSize, bool bold) {
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

}  // namespace

QFont SongFont(int pixelSize, bool bold) {
    // The first two names are one face under its Chinese and its English name, as systems differ
    // in which one they report.
    static const QStringList families{QStringLiteral(u"宋体"), QStringLiteral("SimSun"),
                                      QStringLiteral("Noto Serif CJK SC"),
                                      QStringLiteral("Source Han Serif SC"),
                                      QStringLiteral("AR PL UMing CN"),
                                      QStringLiteral("Noto Sans CJK SC"),
                                      QStringLiteral("WenQuanYi Zen Hei")};
    return MakeFont(families, pixelSize, bold);
}

QFont YaHeiFont(int pixelSize, bool bold) {
    static const QStringList families{QStringLiteral(u"微软雅黑"), QStringLiteral("Microsoft YaHei"),
                                      QStringLiteral("Noto Sans CJK SC"),
                                      QStringLiteral("Source Han Sans SC"),
                                      QStringLiteral("WenQuanYi Micro Hei"),
                                      QStringLiteral("Droid Sans Fallback")};
    return MakeFont(families, pixelSize, bold);
}

void UseButtonFaceBackground(QWidget& window) {
    window.setAutoFillBackground(true);
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    window.setPalette(pal);
}

// Subtracts the window's own centre from the screen's: a 324 x 190 window on a 1920 x 1080 screen
// at the origin goes to (959 - 161, 539 - 94) = (798, 445). Without a primary screen the window
// stays where it is.
void CentreOnScreen(QWidget& window) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.move(screen->geometry().center() - window.rect().center());
}

void SetTextColor(QWidget& widget, const QColor& color) {
    QPalette pal = widget.palette();
    pal.setColor(QPalette::WindowText, color);
    widget.setPalette(pal);
}

void SetRoundRegion(QWidget& window) {
    // The same shape as a 20 x 20 round-rectangle region: straight edges, and
    // a quarter of a 20 x 20 ellipse in each corner.
    const QRect r(QPoint(1, 1), QPoint(window.width() - 3, window.height() - 3));
    constexpr int d = 20;
    // Two overlapping bars form a cross that leaves only the four d/2 corner squares open; the
    // ellipses below fill those with their outer quarters.
    QRegion region(r.adjusted(d / 2, 0, -d / 2, 0));
    region += r.adjusted(0, d / 2, 0, -d / 2);
    region += QRegion(r.left(), r.top(), d, d, QRegion::Ellipse);
    // QRect::right() is the last column inside the rectangle, hence the + 1: at width 324 it is
    // 321, and the ellipse covers columns 302 to 321.
    region += QRegion(r.right() + 1 - d, r.top(), d, d, QRegion::Ellipse);
    region += QRegion(r.left(), r.bottom() + 1 - d, d, d, QRegion::Ellipse);
    region += QRegion(r.right() + 1 - d, r.bottom() + 1 - d, d, d, QRegion::Ellipse);
    // The mask is fixed to the size read above, so a later resize needs another call.
    window.setMask(region);
    window.update();
}

namespace {

QtMessageHandler gNextHandler = nullptr;

void SkipShapeWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Both the type and the exact text must match; every other message goes on to the previous
    // handler.
    if (type == QtWarningMsg && message == QLatin1String("This plugin does not support setting window masks"))
        return;
    gNextHandler(type, context, message);
}

}  // namespace

void IgnoreMissingWindowShapes() {
    // A second installation would return SkipShapeWarning itself as the next handler, and the
    // first forwarded message would then recurse without end.
    if (!gNextHandler)
        gNextHandler = qInstallMessageHandler(SkipShapeWarning);
}

// ---- TPicture -----------------------------------------------------------

TPicture::TPicture(QWidget* parent) : QWidget(parent) {}

void TPicture::SetPicture(const QPixmap& picture, bool stretch) {
    FPicture = picture;
    FStretch = stretch;
    update();
}

void TPicture::paintEvent(QPaintEvent*) {
    if (FPicture.isNull())
        return;
    QPainter painter(this);
    if (FStretch) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(rect(), FPicture);
    } else {
        // Centring needs logical pixels: a 60 x 60 pixmap with device pixel ratio 2 occupies 30 x
        // 30 on the widget.
        const QSize size = FPicture.deviceIndependentSize().toSize();
        painter.drawPixmap((width() - size.width()) / 2, (height() - size.height()) / 2, FPicture);
    }
}

void TPicture::mousePressEvent(QMouseEvent* event) {
    // Pressing another button while the left one is held clears the flag, so that press no longer
    // ends in a click.
    FPressed = event->button() == Qt::LeftButton;
    emit mouseDown(event->button(), event->position().toPoint());
}

void TPicture::mouseMoveEvent(QMouseEvent* event) {
    emit mouseMove(event->buttons(), event->position().toPoint());
}

void TPicture::mouseReleaseEvent(QMouseEvent* event) {
    // As with a normal button, dragging off the picture before letting go cancels the click.
    const bool click = FPressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    FPressed = false;
    if (click)
        emit clicked();
}

// ---- TBitmapButton ------------------------------------------------------

TBitmapButton::TBitmapButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
}

void TBitmapButton::SetBitmap(TState state, const QPixmap& bitmap) {
    FBitmaps[state] = bitmap;
    update();
}

void TBitmapButton::SetBitmaps(QPixmap (*bitmap)(TState state)) {
    // The function is called once per state here and not kept, so later changes need another call.
    for (TState state : {bsUp, bsHot, bsDown, bsDisabled})
        SetBitmap(state, bitmap(state));
}

QSize TBitmapButton::sizeHint() const {
    return FBitmaps[bsUp].isNull() ? QSize(75, 25) : FBitmaps[bsUp].size();
}

void TBitmapButton::paintEvent(QPaintEvent*) {
    // The order of the tests is the precedence: a disabled button ignores hover and press, and a
    // pressed one shows bsDown although the pointer is also over it.
    TState state = bsUp;
    if (!isEnabled())
        state = bsDisabled;
    else if (isDown())
        state = bsDown;
    else if (FHot)
        state = bsHot;
    // A state without its own bitmap borrows the one for bsUp; if that is missing too, only the
    // caption is drawn.
    const QPixmap& bitmap = FBitmaps[state].isNull() ? FBitmaps[bsUp] : FBitmaps[state];

    QPainter painter(this);
    if (!bitmap.isNull())
        painter.drawPixmap((width() - bitmap.width()) / 2, (height() - bitmap.height()) / 2, bitmap);
    QRect textRect = rect();
    if (state == bsDown)
        textRect.translate(1, 1);
    painter.setFont(font());
    painter.setPen(isEnabled() ? FCaptionColor : QColor(160, 160, 160));
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, text());
    if (hasFocus()) {
        QPen pen(FCaptionColor, 1, Qt::DotLine);
        painter.setPen(pen);
        // drawRect's outline reaches one pixel past the rectangle's right and bottom, so -5 there
        // matches the 4 pixel margin at the left and top.
        painter.drawRect(rect().adjusted(4, 4, -5, -5));
    }
}

void TBitmapButton::keyPressEvent(QKeyEvent* event) {
    // Enter confirms the focused button as Space does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Holding the key down clicks once; the repeats are still accepted, so they do not travel
        // on to the parent.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void TBitmapButton::enterEvent(QEnterEvent* event) {
    FHot = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TBitmapButton::leaveEvent(QEvent* event) {
    FHot = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- TProgressBar -------------------------------------------------------

TProgressBar::TProgressBar(QWidget* parent) : QWidget(parent) {
    setFont(SongFont(12, true));
}

void TProgressBar::SetTotalParts(int total) {
    // At least 1, because Percent() and paintEvent() divide by it.
    FTotalParts = std::max(total, 1);
    update();
}

void TProgressBar::SetPartsComplete(int parts) {
    // Clamped against the total in force now, so set the total before the count.
    FPartsComplete = std::clamp(parts, 0, FTotalParts);
    update();
}

int TProgressBar::Percent() const {
    // Widened before multiplying so that large counts cannot overflow int. The division rounds
    // down: 199 of 200 parts gives 99, and 100 appears only when all parts are done.
    return static_cast<int>(static_cast<long long>(FPartsComplete) * 100 / FTotalParts);
}

void TProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    const int filled = static_cast<int>(static_cast<long long>(width()) * FPartsComplete / FTotalParts);
    painter.fillRect(QRect(0, 0, filled, height()), FBarColor);

    painter.setFont(font());
    painter.setPen(FTextColor);
    painter.drawText(rect(), Qt::AlignCenter, QString::number(Percent()) + QLatin1Char('%'));
}

// ---- TDragRule ----------------------------------------------------------

void TDragRule::MouseMove(QWidget& window, Qt::MouseButtons buttons, QPoint pos) const {
    if (!(buttons & Qt::LeftButton))
        return;
    // pos is relative to the picture, which moves along with the window. With the grip at (40, 10)
    // and the pointer at (45, 12) the window shifts by (5, 2), which brings the pointer back over
    // the grip point.
    window.move(window.pos() + pos - FDownPoint);
}
