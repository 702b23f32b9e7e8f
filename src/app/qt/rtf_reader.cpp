// rtf_reader.cpp -- a small RTF reader for the history view; the bytes come from a server, so
// every count and nesting level is bounded and nothing recurses.
#include "app/qt/rtf_reader.h"

#include <QColor>
#include <QGuiApplication>
#include <QScreen>
#include <QStringDecoder>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun {

namespace {

constexpr int kMaxDepth = 1000;          // deeper groups share the deepest group's state
constexpr int kMaxWordLength = 32;       // longer control words are unknown words
// Digits past the tenth are read but ignored, so param stays well inside long long before it is
// clamped to int.
constexpr int kMaxParamDigits = 10;
constexpr int kDefaultHalfPoints = 24;   // 12 pt when a document names no size
constexpr int kDefaultTabTwips = 720;    // half an inch, when a document sets no \deftab
constexpr int kMaxTwips = 31680;         // 22 inches: the widest page RTF knows
// Tab stops past 64 in one paragraph are dropped by \tx and \tb.
constexpr size_t kMaxTabs = 64;

// A tab stop in RTF's twips from the page margin; ApplyBlockFormat turns it into Qt's pixels from
// the line start.
struct TabStop {
    int twips = 0;
    QTextOption::TabType type = QTextOption::LeftTab;
};

// Where the current group's content goes: shown text, a font or color table entry, or nowhere.
enum class Dest { Text, FontTable, ColorTable, Skip };

// The group-scoped state: OpenGroup pushes a copy and CloseGroup restores it, so a formatting word
// lasts until its group closes.
struct State {
    Dest dest = Dest::Text;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int font = -1;  // -1: the document's default font
    int halfPoints = kDefaultHalfPoints;
    int color = 0;
    int highlight = 0;
    int uc = 1;  // fallback characters after \uN
    // Paragraph properties, in twips.
    Qt::Alignment align = Qt::AlignLeft;
    int leftIndent = 0;
    int firstIndent = 0;
    int rightIndent = 0;
    std::vector<TabStop> tabs;
    QTextOption::TabType nextTabType = QTextOption::LeftTab;
};

// One \fonttbl entry, kept in fonts_ under its \f number.
struct FontEntry {
    QString name;
    QFont::StyleHint hint = QFont::AnyStyle;  // the font's class
    int codepage = 0;  // 0: the document's code page
};

// fnil, ftech, fbidi and any other word give AnyStyle.
QFont::StyleHint ClassHint(const std::string& fontClass) {
    if (fontClass == "froman") return QFont::Serif;
    if (fontClass == "fswiss") return QFont::SansSerif;
    if (fontClass == "fmodern") return QFont::TypeWriter;
    if (fontClass == "fscript") return QFont::Cursive;
    if (fontClass == "fdecor") return QFont::Fantasy;
    return QFont::AnyStyle;
}

// Document units of a view on this screen: the pixels Qt also turns points into.
double PixelsPerTwip() {
    // Without a GUI application or a primary screen 96 dpi is used; at 96 dpi a twip is 96/1440 =
    // 0.0667 pixels, so 720 twips give 48 pixels.
    double dpi = 96;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchX();
    }
    return dpi / 1440.0;
}

struct ColorEntry {
    QColor color;  // invalid: "auto"
};

// Unlisted charsets give 0, which FontCodepage treats as the document's code page.
int CodepageOfCharset(int charset) {
    switch (charset) {
        case 128: return 932;
        case 129: return 949;
        case 134: return 936;
        case 136: return 950;
        case 161: return 1253;
        case 162: return 1254;
        case 163: return 1258;
        case 177: return 1255;
        case 178: return 1256;
        case 186: return 1257;
        case 204: return 1251;
        case 222: return 874;
        case 238: return 1250;
        case 255: return 437;
        default: return 0;
    }
}

// Code pages without a name here, including any outside 1250 to 1258, fall back to windows-1252;
// Decode falls back once more to Latin-1 if Qt knows no decoder for the name.
QByteArray EncodingName(int codepage) {
    switch (codepage) {
        case 65001: return "UTF-8";
        case 10000: return "macintosh";
        case 932: return "Shift_JIS";
        case 936: return "GBK";
        case 949: return "windows-949";
        case 950: return "Big5";
        case 437: return "IBM437";
        case 850: return "IBM850";
        case 874: return "windows-874";
        default:
            if (codepage >= 1250 && codepage <= 1258) return "windows-" + QByteArray::number(codepage);
            return "windows-1252";
    }
}

// Reads the bytes in one forward pass: Step takes one byte or control sequence, group state lives
// in st_ and stack_, and text collects in pending_ until its format changes, then goes into the
// document through cursor_.
class Parser {
public:
    Parser(const QByteArray& bytes, QTextDocument& doc) : in_(bytes), doc_(doc), cursor_(&doc) {}

    // The cursor is made anew after clear so it starts in the emptied document, and the default
    // tab distance is reset before any \deftab.
    void Run() {
        doc_.clear();
        SetDefaultTab(kDefaultTabTwips);
        cursor_ = QTextCursor(&doc_);
        while (pos_ < in_.size() && !done_) Step();
        if (!done_) Finish();  // a document cut short keeps what it had
    }

private:
    // ---- input ----
    void Step() {
        // Bytes are read as char, so high bytes are negative here; the casts to unsigned char
        // below keep them as 0x80 to 0xFF.
        const char c = in_[pos_++];
        switch (c) {
            case '{': OpenGroup(); break;
            case '}': CloseGroup(); break;
            case '\\': ControlSequence(); break;
            case '\r':
            case '\n': break;
            case '\t': ControlWord("tab", false, 0); break;
            default:
                // Control bytes other than tab, CR and LF are dropped.
                if (static_cast<unsigned char>(c) < 0x20 || stack_.empty()) break;  // nothing outside the document
                if (skipFallback_ > 0) {
                    --skipFallback_;
                    break;
                }
                ByteChar(static_cast<unsigned char>(c));
        }
    }

    void OpenGroup() {
        skipFallback_ = 0;
        // Past kMaxDepth a group is only counted; CloseGroup then decrements the count instead of
        // popping, so the stack never holds more than 1000 states.
        if (overflow_ > 0 || stack_.size() >= static_cast<size_t>(kMaxDepth)) {
            ++overflow_;
            return;
        }
        // Bytes pending from the outer group are decoded with its code page before words inside
        // the new group can change the font.
        FlushBytes();
        stack_.push_back(st_);
        // Lets the first word of the group decide whether it is a destination, as \* and the
        // skipped words need.
        groupStart_ = true;
    }

    void CloseGroup() {
        skipFallback_ = 0;
        if (overflow_ > 0) {
            --overflow_;
            return;
        }
        FlushBytes();
        // A font entry with no closing semicolon ends with its group.
        if (st_.dest == Dest::FontTable && fontPending_) EndFontEntry();
        // Nothing is read after this, so text past a stray brace never shows.
        if (stack_.empty()) {  // a stray closing brace before the document began
            done_ = true;
            return;
        }
        // Only after \rtf was seen at depth one; otherwise the outer group is popped like any
        // other and later plain characters are dropped because the stack is empty.
        if (stack_.size() == 1 && sawRoot_) {  // the document's own closing brace
            Finish();
            done_ = true;
            return;
        }
        const Dest leaving = st_.dest;
        st_ = stack_.back();
        stack_.pop_back();
        if (leaving == Dest::FontTable && st_.dest != Dest::FontTable) fontPending_ = false;
    }

    // Writes out what is still pending and gives the last paragraph its block format, which
    // Paragraph otherwise does at each \par.
    void Finish() {
        FlushBytes();
        FlushText();
        ApplyBlockFormat();
    }

    void ControlSequence() {
        // A backslash at the very end of the input is ignored.
        if (pos_ >= in_.size()) return;
        const char c = in_[pos_];
        if (IsLetter(c)) {
            std::string word;
            while (pos_ < in_.size() && IsLetter(in_[pos_])) {
                // Storing stops at 33 letters, one past kMaxWordLength, which is enough for the
                // check below to clear an over-long word so it matches no known word.
                if (word.size() <= static_cast<size_t>(kMaxWordLength)) word += in_[pos_];
                ++pos_;
            }
            bool hasParam = false;
            long long param = 0;
            bool negative = false;
            // A minus counts only when a digit follows; otherwise it stays in the input and Step
            // reads it as text.
            if (pos_ < in_.size() && in_[pos_] == '-' && pos_ + 1 < in_.size() && IsDigit(in_[pos_ + 1])) {
                negative = true;
                ++pos_;
            }
            int digits = 0;
            while (pos_ < in_.size() && IsDigit(in_[pos_])) {
                hasParam = true;
                if (digits++ < kMaxParamDigits) param = param * 10 + (in_[pos_] - '0');
                ++pos_;
            }
            if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;  // the delimiting space belongs to the word
            // e.g. a parameter of -99999999999 keeps ten digits, 9999999999, which negated clamps
            // to -2147483648.
            param = std::clamp(negative ? -param : param, -2147483648LL, 2147483647LL);
            if (word.size() > static_cast<size_t>(kMaxWordLength)) word.clear();
            ControlWord(word, hasParam, static_cast<int>(param));
            return;
        }
        ++pos_;
        switch (c) {
            // \'hh takes up to two hex digits; with fewer the byte is dropped, but it still uses
            // up a fallback slot.
            case '\'': {
                int value = 0;
                int n = 0;
                while (n < 2 && pos_ < in_.size() && HexValue(in_[pos_]) >= 0) {
                    value = value * 16 + HexValue(in_[pos_++]);
                    ++n;
                }
                groupStart_ = false;
                if (skipFallback_ > 0) {
                    --skipFallback_;
                    return;
                }
                if (n == 2) ByteChar(static_cast<unsigned char>(value));
                return;
            }
            case '*':
                // An ignorable destination: nothing inside one is shown here.
                if (groupStart_) st_.dest = Dest::Skip;
                return;
            case '\\':
            case '{':
            case '}':
                groupStart_ = false;
                if (skipFallback_ > 0) {
                    --skipFallback_;
                    return;
                }
                Char(QChar(QLatin1Char(c)));
                return;
            case '~': Special(QChar(0x00A0)); return;
            case '_': Special(QChar(0x2011)); return;
            case '-': Special(QChar()); return;  // optional hyphen: shown only at a line end
            case '\r':
            case '\n': ControlWord("par", false, 0); return;
            case '\t': ControlWord("tab", false, 0); return;
            default: groupStart_ = false; return;  // \| \: and others carry nothing to show
        }
    }

    void Special(QChar ch) {
        groupStart_ = false;
        if (skipFallback_ > 0) {
            --skipFallback_;
            return;
        }
        if (!ch.isNull()) Char(ch);
    }

    void ControlWord(const std::string& w, bool hasParam, int param) {
        const bool atGroupStart = groupStart_;
        groupStart_ = false;
        if (w == "bin") {  // raw bytes follow; they never count as text
            const qsizetype n = hasParam && param > 0 ? param : 0;
            pos_ = std::min<qsizetype>(in_.size(), pos_ + n);
            return;
        }
        if (skipFallback_ > 0) {
            --skipFallback_;
            return;
        }
        // \rtf marks the root only directly inside the outermost group and only once.
        if (w == "rtf" && stack_.size() == 1 && !sawRoot_) {
            sawRoot_ = true;
            return;
        }
        // Inside a skipped destination every word is ignored, \fonttbl and \colortbl included,
        // until the group closes.
        if (st_.dest == Dest::Skip) return;
        if (atGroupStart && IsSkippedDestination(w)) {
            FlushBytes();
            st_.dest = Dest::Skip;
            return;
        }
        if (w == "fonttbl") {
            FlushBytes();
            st_.dest = Dest::FontTable;
            return;
        }
        if (w == "colortbl") {
            FlushBytes();
            st_.dest = Dest::ColorTable;
            // Each \colortbl starts with a fresh entry that has no value yet.
            colorPending_ = ColorEntry{};
            colorHasValue_ = false;
            return;
        }
        if (st_.dest == Dest::FontTable) {
            FontTableWord(w, hasParam, param);
            return;
        }
        if (st_.dest == Dest::ColorTable) {
            ColorTableWord(w, param);
            return;
        }
        TextWord(w, hasParam, param);
    }

    void TextWord(const std::string& w, bool hasParam, int param) {
        // Words that change the character format end the run of pending bytes first, since
        // the code page may depend on the font.
        if (w == "par" || w == "sect" || w == "page" || w == "row") {
            // Sections, pages and table rows all become plain paragraph breaks.
            Paragraph();
        } else if (w == "line") {
            Char(QChar(QChar::LineSeparator));
        } else if (w == "tab" || w == "cell") {
            // Cells become tabs, so a table row reads as tab-separated text.
            Char(QChar('\t'));
        } else if (w == "u") {
            FlushBytes();
            // Negative values are signed 16-bit units; e.g. -3 gives 65533. A missing or
            // out-of-range value adds nothing, but the fallback is skipped all the same.
            const int unit = param < 0 ? param + 65536 : param;
            if (hasParam && unit >= 0 && unit <= 0xFFFF) AppendText(QString(QChar(static_cast<char16_t>(unit))));
            // The next st_.uc characters, bytes or control symbols are the fallback and are
            // skipped.
            skipFallback_ = st_.uc;
        } else if (w == "uc") {
            st_.uc = std::clamp(param, 0, 16);
        } else if (w == "b") {
            Format([&] { st_.bold = !hasParam || param != 0; });
        } else if (w == "i") {
            Format([&] { st_.italic = !hasParam || param != 0; });
        } else if (w == "ul") {
            Format([&] { st_.underline = !hasParam || param != 0; });
        } else if (w == "ulnone") {
            Format([&] { st_.underline = false; });
        } else if (w == "fs") {
            // In half points: zero or missing restores the 12 pt default and values above 3276 are
            // capped; e.g. \fs48 gives 24 pt.
            Format([&] { st_.halfPoints = hasParam && param > 0 ? std::min(param, 3276) : kDefaultHalfPoints; });
        } else if (w == "f") {
            Format([&] { st_.font = param; });
        } else if (w == "cf") {
            Format([&] { st_.color = param; });
        } else if (w == "highlight" || w == "cb") {
            // Both index the color table for the text's background.
            Format([&] { st_.highlight = param; });
        } else if (w == "plain") {
            Format([&] {
                st_.bold = st_.italic = st_.underline = false;
                st_.font = -1;
                st_.halfPoints = kDefaultHalfPoints;
                st_.color = st_.highlight = 0;
            });
        } else if (w == "pard") {
            // Resets paragraph properties only; the character format is kept.
            st_.align = Qt::AlignLeft;
            st_.leftIndent = st_.firstIndent = st_.rightIndent = 0;
            st_.tabs.clear();
            st_.nextTabType = QTextOption::LeftTab;
        } else if (w == "li") {
            st_.leftIndent = Twips(param);
        } else if (w == "fi") {
            st_.firstIndent = Twips(param);
        } else if (w == "ri") {
            st_.rightIndent = Twips(param);
        } else if (w == "tqr") {
            st_.nextTabType = QTextOption::RightTab;
        } else if (w == "tqc") {
            st_.nextTabType = QTextOption::CenterTab;
        } else if (w == "tqdec") {
            st_.nextTabType = QTextOption::DelimiterTab;
        } else if (w == "tx" || w == "tb") {
            // The type set by \tqr, \tqc or \tqdec holds for this one stop, then left tabs return.
            if (st_.tabs.size() < kMaxTabs) st_.tabs.push_back({Twips(param), st_.nextTabType});
            st_.nextTabType = QTextOption::LeftTab;
        } else if (w == "deftab") {
            // Changes the whole document's default tab distance, not only this paragraph's.
            if (param > 0) SetDefaultTab(Twips(param));
        } else if (w == "ql") {
            st_.align = Qt::AlignLeft;
        } else if (w == "qc") {
            st_.align = Qt::AlignHCenter;
        } else if (w == "qr") {
            st_.align = Qt::AlignRight;
        } else if (w == "qj") {
            st_.align = Qt::AlignJustify;
        } else if (w == "ansi") {
            codepage_ = 1252;
        } else if (w == "mac") {
            codepage_ = 10000;
        } else if (w == "pc") {
            codepage_ = 437;
        } else if (w == "pca") {
            codepage_ = 850;
        } else if (w == "ansicpg") {
            if (param > 0) codepage_ = param;
        } else if (w == "deff") {
            // Text with font -1 now resolves to another table entry, so the cached format must be
            // rebuilt.
            defaultFont_ = param;
            haveFormat_ = false;
        } else if (w == "emdash") {
            Char(QChar(0x2014));
        } else if (w == "endash") {
            Char(QChar(0x2013));
        } else if (w == "bullet") {
            Char(QChar(0x2022));
        } else if (w == "lquote") {
            Char(QChar(0x2018));
        } else if (w == "rquote") {
            Char(QChar(0x2019));
        } else if (w == "ldblquote") {
            Char(QChar(0x201C));
        } else if (w == "rdblquote") {
            Char(QChar(0x201D));
        }
        // Every other word is formatting this reader does not show.
    }

    // Pending high bytes are decoded under the old state before the change, so they keep the code
    // page of the font they came in.
    template <typename F>
    void Format(F change) {
        FlushBytes();
        change();
    }

    void FontTableWord(const std::string& w, bool hasParam, int param) {
        // A new \fN first closes an unterminated entry; the new entry's code page and hint are
        // reset, while its name is replaced by EndFontEntry.
        if (w == "f" && hasParam) {
            if (fontPending_) EndFontEntry();
            fontNo_ = param;
            fontPending_ = true;
            fontName_.clear();
            fontBytes_.clear();
            fonts_[fontNo_].codepage = 0;
            fonts_[fontNo_].hint = QFont::AnyStyle;
        } else if (fontPending_ && (w == "froman" || w == "fswiss" || w == "fmodern" || w == "fscript" ||
                                    w == "fdecor" || w == "fnil" || w == "ftech" || w == "fbidi")) {
            fonts_[fontNo_].hint = ClassHint(w);
        } else if (w == "fcharset" && fontPending_) {
            fonts_[fontNo_].codepage = CodepageOfCharset(param);
        } else if (w == "cpg" && fontPending_ && param > 0) {
            fonts_[fontNo_].codepage = param;
        } else if (w == "u" && fontPending_) {
            // Unicode letters in a font name, with their fallback skipped as in text.
            const int unit = param < 0 ? param + 65536 : param;
            if (unit >= 0 && unit <= 0xFFFF) fontName_ += QChar(static_cast<char16_t>(unit));
            skipFallback_ = st_.uc;
        }
    }

    // Components are clamped to 0..255; the entry is stored only at its semicolon.
    void ColorTableWord(const std::string& w, int param) {
        const int v = std::clamp(param, 0, 255);
        if (w == "red") {
            colorPending_.color.setRed(v);
            colorHasValue_ = true;
        } else if (w == "green") {
            colorPending_.color.setGreen(v);
            colorHasValue_ = true;
        } else if (w == "blue") {
            colorPending_.color.setBlue(v);
            colorHasValue_ = true;
        }
    }

    // ---- characters ----
    void ByteChar(unsigned char b) {
        groupStart_ = false;
        switch (st_.dest) {
            case Dest::Skip: return;
            case Dest::FontTable:
                if (!fontPending_) return;
                // Name bytes stay raw until the semicolon, so they decode with the code page that
                // \fcharset or \cpg set for this font.
                if (b == ';') {
                    EndFontEntry();
                } else {
                    fontBytes_ += static_cast<char>(b);
                }
                return;
            case Dest::ColorTable:
                if (b == ';') {
                    // An entry with no component stands for auto and is stored invalid, so
                    // CurrentFormat leaves such text in its default color.
                    if (!colorHasValue_) colorPending_.color = QColor();
                    else colorPending_.color.setAlpha(255);
                    // At most 4096 entries; indexes of dropped ones give no color.
                    if (colors_.size() < 4096) colors_.push_back(colorPending_);
                    // A new entry can give a color to an index already in use, so the cached
                    // format is rebuilt.
                    haveFormat_ = false;
                    colorPending_ = ColorEntry{QColor(0, 0, 0)};
                    colorHasValue_ = false;
                }
                return;
            case Dest::Text:
                // ASCII goes straight to text only when no high bytes wait, so it never lands
                // ahead of bytes still to be decoded.
                if (b < 0x80 && pendingBytes_.isEmpty()) {
                    AppendText(QString(QChar(QLatin1Char(static_cast<char>(b)))));
                } else {
                    pendingBytes_ += static_cast<char>(b);
                }
                return;
        }
    }

    void Char(QChar ch) {
        // A Unicode character in a font name first decodes the bytes gathered so far, keeping
        // their order in the name.
        if (st_.dest == Dest::FontTable && fontPending_) {
            fontName_ += Decode(fontBytes_, FontCodepage(fontNo_));
            fontBytes_.clear();
            fontName_ += ch;
            return;
        }
        if (st_.dest != Dest::Text) return;
        FlushBytes();
        AppendText(QString(ch));
    }

    void EndFontEntry() {
        fontName_ += Decode(fontBytes_, FontCodepage(fontNo_));
        fontBytes_.clear();
        // Trimmed so spaces before the semicolon do not become part of the family name.
        fonts_[fontNo_].name = fontName_.trimmed();
        haveFormat_ = false;
        fontName_.clear();
        fontPending_ = false;
    }

    void FlushBytes() {
        if (pendingBytes_.isEmpty()) return;
        // All pending high bytes decode as one run, so a multi-byte sequence stays whole unless a
        // format change split it.
        const QByteArray bytes = std::exchange(pendingBytes_, QByteArray());
        AppendText(Decode(bytes, CurrentCodepage()));
    }

    int FontCodepage(int font) const {
        auto it = fonts_.find(font);
        // A font's own code page wins; an unknown font or a code page of 0 uses the document's.
        return it != fonts_.end() && it->second.codepage ? it->second.codepage : codepage_;
    }

    int CurrentCodepage() const { return FontCodepage(st_.font >= 0 ? st_.font : defaultFont_); }

    QString Decode(const QByteArray& bytes, int codepage) {
        if (bytes.isEmpty()) return {};
        // One decoder per code page, made on first use and kept in decoders_.
        auto& decoder = decoders_[codepage];
        if (!decoder) {
            // Stateless: a sequence cut at a format change becomes a replacement character.
            decoder = std::make_unique<QStringDecoder>(EncodingName(codepage).constData(),
                                                       QStringDecoder::Flag::Stateless);
            // An encoding Qt does not know falls back to Latin-1, mapping each byte to the code
            // point of the same value.
            if (!decoder->isValid()) decoder = std::make_unique<QStringDecoder>(QStringDecoder::Latin1);
        }
        return decoder->decode(bytes);
    }

    // ---- output ----
    QTextCharFormat CurrentFormat() const {
        QTextCharFormat f;
        f.setFontWeight(st_.bold ? QFont::Bold : QFont::Normal);
        f.setFontItalic(st_.italic);
        f.setFontUnderline(st_.underline);
        f.setFontPointSize(st_.halfPoints / 2.0);
        const int font = st_.font >= 0 ? st_.font : defaultFont_;
        // A font number missing from the table, or with an empty name, leaves the view's font.
        if (auto it = fonts_.find(font); it != fonts_.end() && !it->second.name.isEmpty()) {
            // The family with its own class, which fontconfig resolves as it would "family,class";
            // without a hint of its own the format would take the view's sans-serif one.
            f.setFontFamilies(QStringList{it->second.name});
            f.setFontStyleHint(it->second.hint);
        }
        // Index 0, indexes past the table and auto entries leave the default colors.
        if (st_.color > 0 && st_.color < static_cast<int>(colors_.size()) && colors_[st_.color].color.isValid())
            f.setForeground(colors_[st_.color].color);
        if (st_.highlight > 0 && st_.highlight < static_cast<int>(colors_.size()) &&
            colors_[st_.highlight].color.isValid())
            f.setBackground(colors_[st_.highlight].color);
        return f;
    }

    // Compares only the fields CurrentFormat reads, so paragraph changes alone do not rebuild the
    // format.
    static bool SameLook(const State& a, const State& b) {
        return a.bold == b.bold && a.italic == b.italic && a.underline == b.underline && a.font == b.font &&
               a.halfPoints == b.halfPoints && a.color == b.color && a.highlight == b.highlight;
    }

    void AppendText(const QString& s) {
        if (s.isEmpty()) return;
        // Building a format per character would dominate large documents.
        if (!haveFormat_ || !SameLook(st_, formatState_)) {
            format_ = CurrentFormat();
            formatState_ = st_;
            haveFormat_ = true;
        }
        const QTextCharFormat& f = format_;
        // Text goes in as runs of equal format; a change ends the run so far.
        if (!pending_.isEmpty() && f != pendingFormat_) FlushText();
        if (pending_.isEmpty()) pendingFormat_ = f;
        pending_ += s;
    }

    void FlushText() {
        if (pending_.isEmpty()) return;
        cursor_.insertText(pending_, pendingFormat_);
        pending_.clear();
    }

    // Clamps to ±31680 twips, so indents and tabs stay within a page width.
    static int Twips(int value) { return std::clamp(value, -kMaxTwips, kMaxTwips); }

    void SetDefaultTab(int twips) {
        QTextOption option = doc_.defaultTextOption();
        // e.g. 720 twips at 96 dpi give a distance of 48 pixels.
        option.setTabStopDistance(twips * pixelsPerTwip_);
        doc_.setDefaultTextOption(option);
    }

    // RTF sets a paragraph's properties anywhere inside it; they hold for the whole paragraph.
    void ApplyBlockFormat() {
        QTextBlockFormat bf = cursor_.blockFormat();
        bf.setAlignment(st_.align);
        // Negative left and right indents are drawn as zero; the first-line indent may stay
        // negative for a hanging indent.
        bf.setLeftMargin(std::max(0, st_.leftIndent) * pixelsPerTwip_);
        bf.setRightMargin(std::max(0, st_.rightIndent) * pixelsPerTwip_);
        bf.setTextIndent(st_.firstIndent * pixelsPerTwip_);
        std::vector<TabStop> tabs = st_.tabs;
        // A hanging indent stops the first line's tab at the left indent, as word processors do.
        if (st_.firstIndent < 0 && st_.leftIndent > 0 &&
            std::none_of(tabs.begin(), tabs.end(), [&](const TabStop& t) { return t.twips == st_.leftIndent; }))
            tabs.push_back({st_.leftIndent, QTextOption::LeftTab});
        std::sort(tabs.begin(), tabs.end(), [](const TabStop& a, const TabStop& b) { return a.twips < b.twips; });
        QList<QTextOption::Tab> positions;
        // RTF counts tab stops from the page's margin, Qt from where the line begins; tabs
        // stand nearly always in a paragraph's first line, so its start is the reference.
        const int lineStart = std::max(0, st_.leftIndent) + st_.firstIndent;
        for (const TabStop& t : tabs) {
            // e.g. \li720\fi-360 with \tx1440 gives a line start of 360 and a stop 1080 twips on,
            // 72 pixels at 96 dpi; stops at or before the line start are dropped.
            const double at = (t.twips - lineStart) * pixelsPerTwip_;
            // Decimal tabs align on a period.
            if (at > 0) positions.append(QTextOption::Tab(at, t.type, t.type == QTextOption::DelimiterTab ? QChar('.') : QChar()));
        }
        bf.setTabPositions(positions);
        cursor_.setBlockFormat(bf);
    }

    // The ending paragraph takes the current paragraph state; the new block gets a plain block
    // format and the current character format, so an empty paragraph keeps the running font and
    // size.
    void Paragraph() {
        FlushBytes();
        FlushText();
        ApplyBlockFormat();
        QTextBlockFormat bf;
        cursor_.insertBlock(bf, CurrentFormat());
    }

    // Checked only for the first word of a group, so such a word elsewhere is just an unknown
    // word.
    static bool IsSkippedDestination(const std::string& w) {
        static constexpr std::array<std::string_view, 40> kSkipped = {
            "pict", "info", "stylesheet", "header", "headerl", "headerr", "headerf", "footer", "footerl",
            "footerr", "footerf", "footnote", "object", "fldinst", "themedata", "colorschememapping",
            "latentstyles", "datastore", "listtable", "listoverridetable", "rsidtbl", "generator",
            "xmlnstbl", "mmathPr", "filetbl", "revtbl", "pgdsctbl", "title", "author", "operator",
            "company", "comment", "doccomm", "keywords", "subject", "nonshppict", "bkmkstart",
            "bkmkend", "txe", "xe"};
        return std::find(kSkipped.begin(), kSkipped.end(), w) != kSkipped.end();
    }

    static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
    static int HexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    const QByteArray& in_;
    QTextDocument& doc_;
    const double pixelsPerTwip_ = PixelsPerTwip();
    QTextCursor cursor_;
    qsizetype pos_ = 0;
    bool done_ = false;
    bool sawRoot_ = false;
    bool groupStart_ = false;
    int overflow_ = 0;
    int skipFallback_ = 0;
    State st_;
    std::vector<State> stack_;

    int codepage_ = 1252;
    int defaultFont_ = 0;
    std::map<int, FontEntry> fonts_;
    std::map<int, std::unique_ptr<QStringDecoder>> decoders_;
    int fontNo_ = 0;
    bool fontPending_ = false;
    QString fontName_;
    QByteArray fontBytes_;
    std::vector<ColorEntry> colors_;
    ColorEntry colorPending_{QColor(0, 0, 0)};
    bool colorHasValue_ = false;

    QByteArray pendingBytes_;
    bool haveFormat_ = false;
    State formatState_;
    QTextCharFormat format_;
    QString pending_;
    QTextCharFormat pendingFormat_;
};

}  // namespace

// Only spaces, tabs, CR and LF are skipped before {\rtf; any other leading byte makes the data
// plain text.
bool LooksLikeRtf(const QByteArray& bytes) {
    qsizetype i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    return bytes.mid(i, 5) == "{\\rtf";
}

void ReadRtf(const QByteArray& bytes, QTextDocument& doc) {
    Parser parser(bytes, doc);
    parser.Run();
}

// Non-RTF bytes are read as UTF-8, or as windows-1252 when UTF-8 decoding reports an error.
void LoadHistoryDocument(const QByteArray& bytes, QTextDocument& doc) {
    if (LooksLikeRtf(bytes)) {
        ReadRtf(bytes, doc);
        return;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) text = QStringDecoder("windows-1252").decode(bytes);
    // A leading byte order mark is removed after decoding.
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    doc.setPlainText(text);
}

}  // namespace kestrun
