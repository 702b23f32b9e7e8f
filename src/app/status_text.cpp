// status_text.cpp -- TStatusText: fitting the status text into its panel.
#include "app/status_text.h"

#include <QEvent>
#include <QFontMetrics>

namespace kestrun {

// The horizontal policy Ignored makes the status bar's layout disregard the label's size hint, so
// the length of the text never decides the panel's width.
TStatusText::TStatusText(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The panel takes what the status bar leaves; the text must never widen it.
    setMinimumWidth(100);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void TStatusText::SetText(const QString& text) {
    text_ = text;
    setToolTip(text);
    Fit();
}

// True also for an empty text, which always fits; false whenever Fit has shortened the text or set
// it in another way.
bool TStatusText::ShownWhole() const { return QLabel::text() == text_; }

void TStatusText::resizeEvent(QResizeEvent* e) {
    QLabel::resizeEvent(e);
    Fit();
}

void TStatusText::changeEvent(QEvent* e) {
    QLabel::changeEvent(e);
    // Fit itself calls setFont, which sends a FontChange; fitting_ keeps that event from starting
    // Fit again inside itself.
    if (e->type() == QEvent::FontChange && !fitting_) Fit();
}

void TStatusText::Fit() {
    fitting_ = true;
    // Measured with the parent's font, not the label's own, because an earlier Fit may have set a
    // condensed face; measuring with it would never return to the regular face once the panel is
    // wide enough again.
    const QFont regular = parentWidget() ? parentWidget()->font() : font();
    // indent() is -1 unless set, so by default this is the contents width itself (2 * -1 - 2 = -4
    // + 2... i.e. width - (-2) - 2).
    const int width = contentsRect().width() - 2 * indent() - 2;
    const QFontMetrics fm(regular);
    QString shown = text_;
    QFont face = regular;
    if (fm.horizontalAdvance(text_) > width) {
        const qsizetype pathStart = text_.indexOf(QLatin1Char('\\'));
        const QString prefix = pathStart > 0 ? text_.left(pathStart) : QString();
        const int pathWidth = width - fm.horizontalAdvance(prefix);
        // Only a text whose first backslash is past its start counts as a path. For "12 Dateien
        // \a\b\c\x.txt" the prefix "12 Dateien " stays and the rest is shortened in the middle to
        // what is left of the width.
        if (pathStart > 0 && pathWidth > fm.horizontalAdvance(QStringLiteral("\\…\\x"))) {
            shown = prefix + fm.elidedText(text_.mid(pathStart), Qt::ElideMiddle, pathWidth);
        } else {
            // A sentence: a narrower face of the same size before anything is cut.
            shown.clear();
            // SemiCondensed is tried before Condensed; the first face in which the whole text fits
            // is taken.
            for (int stretch : {QFont::SemiCondensed, QFont::Condensed}) {
                QFont narrow = regular;
                narrow.setStretch(stretch);
                if (QFontMetrics(narrow).horizontalAdvance(text_) <= width) {
                    face = narrow;
                    shown = text_;
                    break;
                }
            }
            // Neither face holds the whole text: it is cut at its end, measured in the Condensed
            // face it is then shown in.
            if (shown.isEmpty()) {
                face.setStretch(QFont::Condensed);
                shown = QFontMetrics(face).elidedText(text_, Qt::ElideRight, width);
            }
        }
    }
    // Set only on a change, so an unchanged fit causes no FontChange and no repaint.
    if (font() != face) setFont(face);
    if (QLabel::text() != shown) QLabel::setText(shown);
    fitting_ = false;
}

}  // namespace kestrun
