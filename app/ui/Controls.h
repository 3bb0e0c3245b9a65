#pragma once

// The few controls the two windows need beyond plain Qt widgets: a picture
// that reports the mouse, a bitmap button, and the progress bar that prints
// its percentage; plus the fonts and the rounded window shape.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QPoint>
#include <QWidget>

#include <array>

// Named faces first, then fonts that Linux desktops carry, so the Chinese
// texts render wherever the named faces are missing.
QFont SongFont(int pixelSize, bool bold = false);   // 宋体
QFont YaHeiFont(int pixelSize, bool bold = false);  // 微软雅黑

// The two windows' common ground: the system's button-face colour behind
// everything, and a place in the middle of the screen (once sized).
void UseButtonFaceBackground(QWidget& window);
void CentreOnScreen(QWidget& window);
void SetTextColor(QWidget& widget, const QColor& color);

// Clips window to the rounded rectangle between (1, 1) and (width - 2,
// height - 2), right and bottom edges exclusive, corners rounded by a 20 x 20
// ellipse.
void SetRoundRegion(QWidget& window);

// A platform without a screen cannot give a window a shape, and Qt's
// offscreen plugin says so on the terminal each time a shaped window is
// shown (there is no public way to ask it first). Drops just that message.
void IgnoreMissingWindowShapes();

// Shows a picture stretched over the control or centred in it.
class TPicture : public QWidget {
    Q_OBJECT
public:
    explicit TPicture(QWidget* parent = nullptr);
    void SetPicture(const QPixmap& picture, bool stretch);

signals:
    void mouseDown(Qt::MouseButton button, QPoint pos);
    void mouseMove(Qt::MouseButtons buttons, QPoint pos);
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPixmap FPicture;
    bool FStretch = true;
    bool FPressed = false;
};

// A button drawn from one bitmap per state, its caption centred on top.
// The bitmaps' alpha channel lets the window show through the corners.
class TBitmapButton : public QAbstractButton {
    Q_OBJECT
public:
    enum TState { bsUp, bsHot, bsDown, bsDisabled };

    explicit TBitmapButton(QWidget* parent = nullptr);
    void SetBitmap(TState state, const QPixmap& bitmap);
    // One bitmap for each state from bitmap(state).
    void SetBitmaps(QPixmap (*bitmap)(TState state));
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::array<QPixmap, 4> FBitmaps;
    QColor FCaptionColor = Qt::white;
    bool FHot = false;
};

// Progress in parts of a total, with "n%" printed across the bar in dark
// green: the bar is a lighter green, so the number reads the same over the
// filled part as over the empty one.
class TProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit TProgressBar(QWidget* parent = nullptr);
    void SetTotalParts(int total);
    void SetPartsComplete(int parts);
    int TotalParts() const { return FTotalParts; }
    int PartsComplete() const { return FPartsComplete; }
    int Percent() const;
    QColor BarColor() const { return FBarColor; }
    QColor TextColor() const { return FTextColor; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int FTotalParts = 100;
    int FPartsComplete = 0;
    QColor FBarColor{130, 200, 130};
    QColor FTextColor{0, 100, 0};
};

// Moves a frameless window by a picture inside it: the grip point stays
// under the pointer while the left button is held.
class TDragRule {
public:
    void MouseDown(QPoint pos) { FDownPoint = pos; }
    void MouseMove(QWidget& window, Qt::MouseButtons buttons, QPoint pos) const;

private:
    QPoint FDownPoint;
};
