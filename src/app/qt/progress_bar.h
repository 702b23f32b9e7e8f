// progress_bar.h -- TProgressBar: the Qt face's progress bar, drawing the values the window logic keeps.
#pragma once

#include <QString>
#include <QWidget>

#include "app/window_logic.h"

namespace kestrun {

// Floating-point maximum and position, minimum 0 (clamping as TBarValues does).
class TProgressBar : public QWidget {
public:
    explicit TProgressBar(QWidget* parent = nullptr);

    double Max() const { return values_.Max(); }
    double Position() const { return values_.Position(); }
    void SetMax(double value);
    void SetPosition(double value);

    // The part of the bar drawn filled, 0 to 1.
    double FilledFraction() const { return values_.FilledFraction(); }
    // The caption drawn on the bar, saying what it counts.
    QString Text() const { return QString::fromStdString(values_.Caption); }

    // The values the logic sets; Refresh draws them (caption and tooltip included).
    TBarValues& Values() { return values_; }
    void Refresh();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TBarValues values_;
};

}  // namespace kestrun
