// progress_bar.cpp -- TProgressBar: clamping and drawing in the style's own progress bar look.
#include "app/progress_bar.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include <algorithm>
#include <cmath>

namespace kestrun {

namespace {
// The style's progress is an integer, so the filled fraction is scaled onto 0 to 10000 steps; a
// fraction of 0.25 becomes progress 2500.
constexpr int kSteps = 10000;  // the style draws integers; this is finer than any pixel
}

TProgressBar::TProgressBar(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Clamps only while the maximum is positive; with a maximum of zero or below, the value is stored
// as given.
double TProgressBar::Clamped(double value) const {
    if (max_ > 0) return std::clamp(value, 0.0, max_);
    return value;
}

// NaN is ignored, and the stored position is clamped again, so lowering the maximum from 100 to 50
// pulls a position of 80 down to 50.
void TProgressBar::SetMax(double value) {
    if (std::isnan(value)) return;
    max_ = value;
    position_ = Clamped(position_);
    update();
}

void TProgressBar::SetPosition(double value) {
    if (std::isnan(value)) return;
    position_ = Clamped(value);
    update();
}

// Clamped once more because a position stored while the maximum was not positive was never
// clamped; position 30 over maximum 120 gives 0.25.
double TProgressBar::FilledFraction() const {
    if (!(max_ > 0)) return 0;
    return std::clamp(position_ / max_, 0.0, 1.0);
}

void TProgressBar::SetText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    update();
}

QSize TProgressBar::sizeHint() const { return {100, 18}; }

void TProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionProgressBar opt;
    opt.initFrom(this);
    opt.minimum = 0;
    opt.maximum = kSteps;
    opt.progress = static_cast<int>(std::lround(FilledFraction() * kSteps));
    opt.textVisible = !text_.isEmpty();
    opt.text = text_;
    opt.textAlignment = Qt::AlignCenter;
    opt.state |= QStyle::State_Horizontal;
    style()->drawControl(QStyle::CE_ProgressBar, &opt, &painter, this);
}

}  // namespace kestrun
