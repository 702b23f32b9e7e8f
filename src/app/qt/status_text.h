// status_text.h -- TStatusText: the status bar's text panel, which keeps a long text readable.
#pragma once

#include <QLabel>
#include <QString>

namespace kestrun {

// Shows the whole text when it fits. Otherwise the folders of a path in it (from its first "\" on)
// are shortened in the middle, so the counts before it and the whole file name stay (where both
// cannot, the file name stays and the counts go); a sentence is set
// in a narrower face of the same font; only what fits in neither way is cut at its end. The whole
// text is always the tooltip.
class TStatusText : public QLabel {
public:
    explicit TStatusText(QWidget* parent = nullptr);

    void SetText(const QString& text);
    // The whole text, whatever is shown.
    const QString& Text() const { return text_; }
    // What the panel shows at its present width.
    QString ShownText() const { return QLabel::text(); }
    bool ShownWhole() const;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void Fit();

    QString text_;
    bool fitting_ = false;
};

}  // namespace kestrun
