// rtf_reader_fuzz.cpp -- fuzz target: the history view's reader fed with arbitrary bytes.
#include <QGuiApplication>
#include <QTextDocument>

#include <cstddef>
#include <cstdint>

#include "app/qt/rtf_reader.h"

namespace {

void EnsureApplication() {
    // Text formats touch the font system, which wants an application object.
    static int argc = 1;
    static char name[] = "rtf_reader_fuzz";
    static char* argv[] = {name, nullptr};
    if (QGuiApplication::instance() == nullptr) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static QGuiApplication app(argc, argv);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EnsureApplication();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QTextDocument doc;
    kestrun::LoadHistoryDocument(bytes, doc);
    // Most random inputs are not RTF; give the parser a header so it sees them all.
    kestrun::ReadRtf(QByteArray("{\\rtf1\\ansi ") + bytes, doc);
    static_cast<void>(doc.toPlainText());
    return 0;
}
