// progress_bar.h -- TProgressBar: a progress bar with floating-point maximum and position.
#pragma once

#include <QString>
#include <QWidget>

namespace kestrun {

// Minimum 0. While the maximum is above the minimum, every position given is clamped into
// [0, maximum], so a position beyond the maximum stands as a full bar.
class TProgressBar : public QWidget {
public:
    explicit TProgressBar(QWidget* parent = nullptr);

    double Max() const { return max_; }
    double Position() const { return position_; }
    void SetMax(double value);
    void SetPosition(double value);

    // The part of the bar drawn filled, 0 to 1.
    double FilledFraction() const;
    // A short caption drawn on the bar, saying what it counts.
    void SetText(const QString& text);
    const QString& Text() const { return text_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double Clamped(double value) const;

    double max_ = 100;
    double position_ = 0;
    QString text_;
};

}  // namespace kestrun
