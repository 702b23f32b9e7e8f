// progress_bar.cpp -- TProgressBar: drawing in the style's own progress bar look.
#include "app/qt/progress_bar.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include <cmath>

namespace kestrun {

namespace {
constexpr int kSteps = 10000;  // the style draws integers; this is finer than any pixel
}

TProgressBar::TProgressBar(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TProgressBar::SetMax(double value) {
    values_.SetMax(value);
    update();
}

void TProgressBar::SetPosition(double value) {
    values_.SetPosition(value);
    update();
}

void TProgressBar::Refresh() {
    const QString tip = QString::fromStdString(values_.Tip);
    // The tooltip is set only when its text changed, so repeated Refresh calls with the same tip
    // leave the shown tooltip alone.
    if (toolTip() != tip) setToolTip(tip);
    update();
}

QSize TProgressBar::sizeHint() const { return {100, 18}; }

void TProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionProgressBar opt;
    opt.initFrom(this);
    opt.minimum = 0;
    opt.maximum = kSteps;
    // The double fraction is scaled to the style's integer range; e.g. FilledFraction 0.33333
    // times 10000 rounds to 3333, so the style fills the same share of the bar.
    opt.progress = static_cast<int>(std::lround(FilledFraction() * kSteps));
    opt.text = Text();
    // An empty caption draws no text on the bar.
    opt.textVisible = !opt.text.isEmpty();
    opt.textAlignment = Qt::AlignCenter;
    opt.state |= QStyle::State_Horizontal;
    style()->drawControl(QStyle::CE_ProgressBar, &opt, &painter, this);
}

}  // namespace kestrun
