#pragma once

// The pictures on the onboarding pages: a feature line, the switch that turns the proxy on, a
// strip of the desktop's panel and the page dots. They show, and react to nothing.

#include <QString>
#include <QTimer>
#include <QWidget>

#include "ui/common/FlippedView.h"
#include "ui/common/Theme.h"

class QLabel;
class QPainter;

namespace tardigon {

class ElidedLabel;

// Draws the application's icon into `rect`.
void drawApplicationIcon(QPainter& painter, const QRectF& rect);

// A system symbol (or the application's icon) centred in the view, in a semantic colour.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    explicit SymbolView(QWidget* parent = nullptr);
    void setSymbol(const QString& name, double points, QFont::Weight weight, SemanticColor tint);
    void setApplicationIcon();
    const QString& symbol() const { return name_; }
    SemanticColor tint() const { return tint_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    double points_ = 13;
    QFont::Weight weight_ = QFont::Normal;
    SemanticColor tint_ = SemanticColor::label;
    bool appIcon_ = false;
};

// A tinted tile with a symbol, a title and a wrapping detail.
class FeatureRow : public FlippedView {
    Q_OBJECT
public:
    FeatureRow(const QString& symbol, const QString& title, const QString& detail,
               QWidget* parent = nullptr);
    // The detail's height at `width` (the row's width less the tile), rounded up.
    double detailHeight(double rowWidth) const;
    QLabel* detailLabel() const { return detail_; }

protected:
    void layoutSubviews() override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    ElidedLabel* title_;
    QLabel* detail_;
};

// The switch of the proxy, drawn on.
class OnSwitch : public QWidget {
    Q_OBJECT
public:
    explicit OnSwitch(QWidget* parent = nullptr);
    // The knob's rectangle: at the right end, the height less 4 across.
    QRectF knobRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A settings row with the proxy's switch turned on and an arrow pointing at it.
class SettingsTogglePreview : public FlippedView {
    Q_OBJECT
public:
    explicit SettingsTogglePreview(QWidget* parent = nullptr);
    QRectF cardRect() const;
    OnSwitch* toggle() const { return toggle_; }

protected:
    void layoutSubviews() override;
    void paintEvent(QPaintEvent* event) override;

private:
    ElidedLabel* caption_;
    ElidedLabel* name_;
    OnSwitch* toggle_;
};

// A strip of the desktop's panel: the launcher at its left end, and at its right the tray with
// the application's glyph highlighted, beside the clock.
class MenuBarPreview : public FlippedView {
    Q_OBJECT
public:
    explicit MenuBarPreview(QWidget* parent = nullptr);

protected:
    void layoutSubviews() override;
    void paintEvent(QPaintEvent* event) override;

private:
    ElidedLabel* clock_;
};

// Three dots, the current page's in the label colour.
class PageDots : public QWidget {
    Q_OBJECT
public:
    explicit PageDots(QWidget* parent = nullptr);
    static constexpr int count = 3;
    int current() const { return current_; }
    void setCurrent(int current);
    // Dot `index`'s rectangle in the view's bounds.
    QRectF dotRect(int index) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int current_ = 0;
};

} // namespace tardigon
