// status_text.cpp -- TStatusText: fitting the status text into its panel.
#include "app/qt/status_text.h"

#include <QEvent>
#include <QFontMetrics>

namespace kestrun {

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

bool TStatusText::ShownWhole() const { return QLabel::text() == text_; }

void TStatusText::resizeEvent(QResizeEvent* e) {
    QLabel::resizeEvent(e);
    Fit();
}

void TStatusText::changeEvent(QEvent* e) {
    QLabel::changeEvent(e);
    if (e->type() == QEvent::FontChange && !fitting_) Fit();
}

void TStatusText::Fit() {
    fitting_ = true;
    const QFont regular = parentWidget() ? parentWidget()->font() : font();
    const int width = contentsRect().width() - 2 * indent() - 2;
    const QFontMetrics fm(regular);
    QString shown = text_;
    QFont face = regular;
    if (fm.horizontalAdvance(text_) > width) {
        const qsizetype pathStart = text_.indexOf(QLatin1Char('\\'));
        const QString prefix = pathStart > 0 ? text_.left(pathStart) : QString();
        // The folders give way first: the counts before them and the file name after them stay.
        const qsizetype nameStart = text_.lastIndexOf(QLatin1Char('\\')) + 1;
        const QString name = text_.mid(nameStart);
        const QString folders = pathStart > 0 ? text_.mid(pathStart, nameStart - pathStart) : QString();
        const int foldersWidth = width - fm.horizontalAdvance(prefix) - fm.horizontalAdvance(name);
        if (pathStart > 0 && folders.size() > 1 && foldersWidth >= fm.horizontalAdvance(QStringLiteral("\\…\\"))) {
            QString kept = fm.elidedText(folders.mid(1, folders.size() - 2), Qt::ElideMiddle,
                                         foldersWidth - fm.horizontalAdvance(QStringLiteral("\\\\")));
            if (kept.isEmpty()) kept = QStringLiteral("…");
            shown = prefix + QLatin1Char('\\') + kept + QLatin1Char('\\') + name;
        } else if (pathStart > 0 && fm.horizontalAdvance(QStringLiteral("…\\") + name) <= width) {
            shown = QStringLiteral("…\\") + name;  // the file name before the counts
        } else {
            // A sentence: a narrower face of the same size before anything is cut.
            shown.clear();
            for (int stretch : {QFont::SemiCondensed, QFont::Condensed}) {
                QFont narrow = regular;
                narrow.setStretch(stretch);
                if (QFontMetrics(narrow).horizontalAdvance(text_) <= width) {
                    face = narrow;
                    shown = text_;
                    break;
                }
            }
            if (shown.isEmpty()) {
                face.setStretch(QFont::Condensed);
                shown = QFontMetrics(face).elidedText(text_, Qt::ElideRight, width);
            }
        }
    }
    if (font() != face) setFont(face);
    if (QLabel::text() != shown) QLabel::setText(shown);
    fitting_ = false;
}

}  // namespace kestrun
