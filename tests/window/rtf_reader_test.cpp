// rtf_reader_test.cpp -- the history view's RTF reader, case by case.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QColor>
#include <QGuiApplication>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <optional>
#include <string>
#include <vector>

#include "app/qt/rtf_reader.h"

namespace kestrun {
namespace {

// The document's text with paragraphs joined by "\n"; no-break spaces and line separators kept.
QString RawText(const QTextDocument& doc) {
    // Each block's text is taken as is. A document whose last paragraph ends in \par keeps an
    // empty final block, so the join gives a trailing "\n", as the "paragraphs" case expects with
    // "Hello\nWorld\n".
    QStringList blocks;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) blocks << b.text();
    return blocks.join(QLatin1Char('\n'));
}

// One format check. Fields left empty are not checked, so a case names only the attributes it
// cares about.
struct Look {
    QString at;  // the first character of this fragment is examined
    std::optional<bool> bold{};
    std::optional<bool> italic{};
    std::optional<bool> underline{};
    // Compared with fontPointSize() using EXPECT_DOUBLE_EQ, so 20.0 has to match exactly.
    std::optional<double> points{};
    std::optional<QColor> color{};
    // Compared with the first entry of the format's font family list.
    std::optional<QString> family{};
    // Compared after the block alignment is masked to its horizontal bits.
    std::optional<Qt::Alignment> align{};
};

// text is the whole expected RawText of the document. looks are checked one by one against the
// same document.
struct Case {
    const char* name;
    QByteArray input;
    QString text;
    std::vector<Look> looks;
};

// Named in the test's name already; keeps CTest's listing short.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// B keeps the RTF bytes exactly as written, backslashes included. U builds the expected text from
// a UTF-16 literal, so "Grüße" and "中" reach QString as those characters.
QByteArray B(const char* s) { return QByteArray(s); }
QString U(const char16_t* s) { return QString::fromUtf16(s); }

// The vector is built once, on the first call; ValuesIn copies its elements into the instantiated
// tests.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"paragraphs", B("{\\rtf1\\ansi Hello\\par World\\par}"), "Hello\nWorld\n", {}},
        {"line break and tab", B("{\\rtf1 a\\line b\\tab c\tx}"), U(u"a\u2028b\tc\tx"), {}},
        {"bold italic underline",
         B("{\\rtf1 {\\b bold} {\\i it} \\ul under\\ulnone  no \\b b\\b0  n}"),
         "bold it under no b n",
         {{.at = "bold", .bold = true, .italic = false, .underline = false},
          {.at = "it", .bold = false, .italic = true, .underline = false},
          {.at = "under", .bold = false, .italic = false, .underline = true},
          {.at = "no", .bold = false, .italic = false, .underline = false},
          {.at = "b n", .bold = true}}},
        {"nested groups restore the outer format",
         B("{\\rtf1 {\\b a{\\i b}c}d}"),
         "abcd",
         {{.at = "a", .bold = true, .italic = false},
          {.at = "b", .bold = true, .italic = true},
          {.at = "c", .bold = true, .italic = false},
          {.at = "d", .bold = false, .italic = false}}},
        {"font size", B("{\\rtf1 x{\\fs40 big}\\fs16 small}"), "xbigsmall",
         {{.at = "x", .points = 12.0}, {.at = "big", .points = 20.0}, {.at = "small", .points = 8.0}}},
        {"colour table",
         B("{\\rtf1{\\colortbl;\\red255\\green0\\blue0;\\red0\\green128\\blue0;}{\\cf1 red}{\\cf2 green}\\cf0 auto}"),
         "redgreenauto",
         {{.at = "red", .color = QColor(255, 0, 0)}, {.at = "green", .color = QColor(0, 128, 0)}}},
        {"font table faces",
         B("{\\rtf1\\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman{\\*\\panose 02020603050405020304}Times New "
           "Roman;}}{\\f1 serif}sans}"),
         "serifsans",
         {{.at = "serif", .family = "Times New Roman"}, {.at = "sans", .family = "Arial"}}},
        {"hex escapes in the ANSI code page", B("{\\rtf1\\ansi\\ansicpg1252 Gr\\'fc\\'dfe \\'80}"), U(u"Grüße €"), {}},
        {"hex escapes in another code page", B("{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}"), U(u"При"), {}},
        {"code page of the font's character set",
         B("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}{\\f1\\fcharset204 Arial Cyr;}}\\'e4{\\f1 \\'cf}}"), U(u"äП"), {}},
        {"double-byte code page", B("{\\rtf1\\ansi\\ansicpg936 \\'d6\\'d0}"), U(u"中"), {}},
        {"unicode with fallback",
         B("{\\rtf1 \\u8364?\\uc2\\u20013\\'d6\\'d0 x{\\uc0\\u228 y}}"), U(u"€中 xäy"), {}},
        {"unicode surrogate pair and negative values", B("{\\rtf1 \\u-10179?\\u-8704?}"), U(u"\U0001F600"), {}},
        {"fallback skipping stops at a group", B("{\\rtf1\\uc3 \\u252{u}e}"), U(u"üue"), {}},
        {"escaped characters", B("{\\rtf1 \\{x\\} \\\\ a\\~b\\_c\\-d}"), U(u"{x} \\ a\u00A0b\u2011cd"), {}},
        {"named punctuation", B("{\\rtf1 \\lquote a\\rquote  \\ldblquote b\\rdblquote  \\emdash\\endash\\bullet}"),
         U(u"‘a’ “b” —–•"), {}},
        {"ignorable and unknown destinations",
         B("{\\rtf1{\\*\\generator Writer;}{\\*\\unknownthing {\\b nested} text}visible}"), "visible", {}},
        {"pictures and binary data",
         B("{\\rtf1 a{\\pict\\pngblip 89504e470d0a}{\\pict\\bin4 }}{}}b{\\*\\shppict{\\pict 00}}{\\nonshppict x}c}"),
         "abc", {}},
        {"stylesheet, info, header and field instructions",
         B("{\\rtf1{\\stylesheet{\\s0 Normal;}}{\\info{\\title T}{\\author A}}{\\header H}"
           "{\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}} body}"),
         "link body", {}},
        {"paragraph alignment",
         B("{\\rtf1\\qc centred\\par\\pard left\\par\\qr right}"),
         "centred\nleft\nright",
         {{.at = "centred", .align = Qt::AlignHCenter},
          {.at = "left", .align = Qt::AlignLeft},
          {.at = "right", .align = Qt::AlignRight}}},
        {"plain resets the character format", B("{\\rtf1 \\b\\i\\fs30 x\\plain y}"), "xy",
         {{.at = "x", .bold = true, .italic = true, .points = 15.0},
          {.at = "y", .bold = false, .italic = false, .points = 12.0}}},
        {"broken: group never closed", B("{\\rtf1 {\\b abc"), "abc", {{.at = "abc", .bold = true}}},
        {"broken: text after the document's end", B("{\\rtf1 a}}}b{c}"), "a", {}},
        {"broken: cut inside a control word or escape", B("{\\rtf1 a\\'f"), "a", {}},
        {"broken: cut after a backslash", B("{\\rtf1 a\\"), "a", {}},
        {"broken: over-long words and numbers",
         B("{\\rtf1 \\fs99999999999999999 a\\abcdefghijklmnopqrstuvwxyzabcdefghijklmnop b\\u99999999 c\\bin-5 d}"),
         "abd", {}},
        {"broken: binary length past the end", B("{\\rtf1 a\\bin999999 bbb}"), "a", {}},
    };
    return cases;
}

// Holds no state of its own: each Case runs as a separate test against its own QTextDocument.
class RtfReaderCase : public ::testing::TestWithParam<Case> {};

TEST_P(RtfReaderCase, ReadsTextAndFormat) {
    const Case& c = GetParam();
    QTextDocument doc;
    ReadRtf(c.input, doc);
    // A text mismatch does not stop the format checks below. They look up their fragments in the
    // text that was actually read.
    EXPECT_EQ(RawText(doc).toStdString(), c.text.toStdString());
    const QString plain = RawText(doc);
    for (const Look& look : c.looks) {
        SCOPED_TRACE(look.at.toStdString());
        // indexOf finds the first occurrence, so a fragment has to be unique. In "bold it under no
        // b n", a plain "b" would land on "bold" at 0, so that case uses "b n", which first occurs
        // at 17.
        const qsizetype at = plain.indexOf(look.at);
        // ASSERT ends only this test when a fragment is absent, rather than reading a format at a
        // meaningless position.
        ASSERT_GE(at, 0);
        QTextCursor cursor(&doc);
        cursor.setPosition(static_cast<int>(at) + 1);  // the format of the character before the cursor
        const QTextCharFormat f = cursor.charFormat();
        if (look.bold) {
            // Only QFont::Bold counts as bold; any other weight compares as not bold.
            EXPECT_EQ(f.fontWeight() == QFont::Bold, *look.bold);
        }
        if (look.italic) {
            EXPECT_EQ(f.fontItalic(), *look.italic);
        }
        if (look.underline) {
            EXPECT_EQ(f.fontUnderline(), *look.underline);
        }
        if (look.points) {
            EXPECT_DOUBLE_EQ(f.fontPointSize(), *look.points);
        }
        if (look.color) {
            EXPECT_EQ(f.foreground().color(), *look.color);
        }
        if (look.family) {
            // value(0) yields an empty string when no family is set, so a missing family fails the
            // comparison instead of indexing past the list.
            EXPECT_EQ(f.fontFamilies().toStringList().value(0), *look.family);
        }
        if (look.align) {
            EXPECT_EQ(cursor.blockFormat().alignment() & Qt::AlignHorizontal_Mask, *look.align);
        }
    }
}

// Each character that is not alphanumeric becomes '_', because gtest names allow only those
// characters. For example, "line break and tab" becomes "line_break_and_tab".
INSTANTIATE_TEST_SUITE_P(Rtf, RtfReaderCase, ::testing::ValuesIn(Cases()), [](const auto& param) {
    std::string name;
    for (char ch : std::string(param.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

struct PlaceCase {
    const char* name;
    QByteArray paragraph;  // inside "{\\rtf1 ... }"
    QString at;            // its first character is measured
    // One twip is 1/1440 inch.
    int twips;             // where the document puts it, from the left margin
};

// Bullet lists and tabbed lines: the text lands on the document's own indents and tab stops.
TEST(RtfReader, IndentsAndTabStopsPlaceTheTextWhereTheDocumentSays) {
    // With \li720\fi-360 the first line starts at 720 − 360 = 360 twips, where the bullet sits,
    // and \tab moves to the indent at 720. With \li1440\fi-1080 it moves to 1440.
    const std::vector<PlaceCase> cases = {
        {"bullet on a hanging indent: the text at the indent", "\\li720\\fi-360 \\bullet\\tab Punkt", "Punkt", 720},
        {"the bullet itself on the first line's indent", "\\li720\\fi-360 \\bullet\\tab Punkt", QString(QChar(0x2022)), 360},
        {"a wider hanging indent", "\\li1440\\fi-1080 \\bullet\\tab Punkt", "Punkt", 1440},
        {"an explicit stop after the indent", "\\li720\\fi-360\\tx2160 \\bullet\\tab A\\tab B", "B", 2160},
        {"a stop without indent", "\\tx2880 a\\tab b", "b", 2880},
        {"a first-line indent with a stop", "\\fi720\\tx1440 a\\tab b", "b", 1440},
        {"default stops: half an inch", "a\\tab b", "b", 720},
        {"default stops of the document", "\\deftab1134 a\\tab b", "b", 1134},
        {"left indent alone", "\\li1440 e", "e", 1440},
        {"pard ends the indent", "\\li720 x\\par\\pard y", "y", 0},
    };
    // At 96 logical dpi a twip is 96 / 1440 ≈ 0.0667 px, so 720 twips is 48 px.
    const double pixelsPerTwip = QGuiApplication::primaryScreen()->logicalDotsPerInchX() / 1440.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTextDocument doc;
        ReadRtf("{\\rtf1\\ansi " + c.paragraph + "}", doc);
        // Gives the layout a fixed width, wide enough that these short paragraphs stay on their
        // first line, which lineAt(0) measures.
        doc.setTextWidth(2000);
        bool found = false;
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
            const qsizetype i = b.text().indexOf(c.at);
            if (i < 0) continue;
            // The document lays out lazily. Asking for the block's rectangle lays it out, so
            // b.layout() holds lines when it is read below.
            doc.documentLayout()->blockBoundingRect(b);
            // Block position plus the character's x within its line, minus the document margin,
            // gives the offset from the left margin in pixels.
            const double x = b.layout()->position().x() + b.layout()->lineAt(0).cursorToX(static_cast<int>(i)) -
                             doc.documentMargin();
            // One pixel of tolerance covers rounding in the conversion from twips.
            EXPECT_NEAR(x, c.twips * pixelsPerTwip, 1.0);
            found = true;
            break;
        }
        EXPECT_TRUE(found);
    }
}

// Only the ends are checked: whatever becomes of the 200000-deep group and its "x", the "a" before
// it and the "b" after it must survive.
TEST(RtfReader, DeepNestingNeitherCrashesNorLosesTheRest) {
    QByteArray rtf = "{\\rtf1 a";
    rtf += QByteArray(200000, '{') + "x" + QByteArray(200000, '}') + "b}";
    QTextDocument doc;
    ReadRtf(rtf, doc);
    EXPECT_TRUE(RawText(doc).startsWith("a"));
    EXPECT_TRUE(RawText(doc).endsWith("b"));
}

// ReadRtf replaces the document's content instead of appending to it.
TEST(RtfReader, ReplacesWhatTheDocumentHeld) {
    QTextDocument doc;
    doc.setPlainText("old");
    ReadRtf("{\\rtf1 new}", doc);
    EXPECT_EQ(RawText(doc), "new");
}

struct PlainCase {
    const char* name;
    QByteArray input;
    QString text;
};

// Non-RTF input: CR LF becomes "\n" and a UTF-8 byte order mark is dropped. Bytes that are not
// valid UTF-8, such as "\xfc\xdf", are expected to read as windows-1252, giving "Grüße €".
TEST(HistoryDocument, LoadsTextThatIsNotRtfAsPlainText) {
    const std::vector<PlainCase> cases = {
        {"ascii with CR LF", "Version 1.2\r\n- Fehler behoben\r\n", "Version 1.2\n- Fehler behoben\n"},
        {"utf-8", "Gr\xc3\xbc\xc3\x9f" "e", U(u"Grüße")},
        {"utf-8 with byte order mark", "\xef\xbb\xbfHallo", "Hallo"},
        {"windows-1252", "Gr\xfc\xdf" "e \x80", U(u"Grüße €")},
        {"markup is not interpreted", "<b>{\\b x}</b>", "<b>{\\b x}</b>"},
        {"empty", "", ""},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTextDocument doc;
        LoadHistoryDocument(c.input, doc);
        EXPECT_EQ(RawText(doc).toStdString(), c.text.toStdString());
    }
}

TEST(HistoryDocument, RtfWithLeadingWhiteSpaceIsRtf) {
    QTextDocument doc;
    LoadHistoryDocument(" \r\n{\\rtf1 {\\b x}}", doc);
    EXPECT_EQ(RawText(doc), "x");
    // Leading spaces and CR LF are passed over before "{\rtf1" is looked for. The cut prefix
    // "{\rt" does not count.
    EXPECT_TRUE(LooksLikeRtf(" \r\n{\\rtf1"));
    EXPECT_FALSE(LooksLikeRtf("{\\rt"));
}

}  // namespace
}  // namespace kestrun
