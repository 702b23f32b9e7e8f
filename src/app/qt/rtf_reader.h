// rtf_reader.h -- turns the change history's RTF bytes into a QTextDocument.
#pragma once

#include <QByteArray>

class QTextDocument;

namespace kestrun {

// The bytes begin like an RTF document ("{\rtf", leading white space allowed).
bool LooksLikeRtf(const QByteArray& bytes);

// Replaces doc's content with the RTF document. Malformed input never throws: what was read
// up to the fault is kept. Understands paragraphs and line breaks, bold, italic, underline,
// font size, colour and font tables, \'hh in the document's code page, \uN with its fallback,
// tabs; pictures, ignorable and unknown destinations are skipped.
void ReadRtf(const QByteArray& bytes, QTextDocument& doc);

// RTF when the bytes look like RTF; plain text otherwise (UTF-8 when valid, else Windows-1252).
void LoadHistoryDocument(const QByteArray& bytes, QTextDocument& doc);

}  // namespace kestrun
