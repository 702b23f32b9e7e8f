// history_bench.cpp -- how long a change history takes to reach the window's view: the document
// built apart and set once (what the window does), against filling the visible view's own
// document (the earlier way), for a 200 KB and a 3 MB history.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

#include "app/qt/main_window.h"
#include "app/qt/qt_handover.h"
#include "app/qt/rtf_reader.h"
#include "tools/dm_tools.h"
#include "update/dm_update.h"

namespace {

using namespace kestrun;

// A history like the publisher's: a heading per version, then bullet lines with bold, italics,
// colours and umlauts, until the document has `bytes` bytes.
QByteArray MakeHistory(qsizetype bytes) {
    QByteArray rtf =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Tahoma;}{\\f1\\froman Times New Roman;}}\n"
        "{\\colortbl ;\\red0\\green51\\blue153;\\red178\\green34\\blue34;\\red0\\green128\\blue0;}\n";
    for (int version = 9999; rtf.size() < bytes; --version) {
        rtf += "\\pard\\fs24\\b Version " + QByteArray::number(version) + "\\b0\\fs20  \\i (14. M\\'e4rz 2026)\\i0\\par\n";
        for (int i = 0; i < 8 && rtf.size() < bytes; ++i) {
            rtf += "\\pard\\li720\\fi-360\\tx720 \\bullet\\tab\\cf" + QByteArray::number(1 + i % 3) +
                   "\\b Eintrag " + QByteArray::number(i) +
                   ":\\b0\\cf0  Neuer Bericht \\ldblquote Bestell\\'fcbersicht\\rdblquote  unter \\i Auswertungen\\i0 .\\par\n";
        }
    }
    return rtf + "}";
}

// Lays the whole document out and paints the view once: the history stands on the screen.
void Present(QTextEdit& view) {
    QTextDocument& doc = *view.document();
    doc.documentLayout()->blockBoundingRect(doc.lastBlock());
    view.viewport()->repaint();
}

struct Times {
    double build = 0, show = 0;
    double total() const { return build + show; }
};

Times Apart(TfrMain& w, const QByteArray& rtf) {
    QElapsedTimer t;
    t.start();
    QTextDocument probe;  // the reading alone, for the split between building and showing
    LoadHistoryDocument(rtf, probe);
    Times r;
    r.build = t.nsecsElapsed() / 1e9;
    t.restart();
    w.ShowHistory(rtf);
    Present(*w.RichEdit1);
    r.show = t.nsecsElapsed() / 1e9 - r.build;  // ShowHistory reads again; count only what comes on top
    if (r.show < 0) r.show = 0;
    return r;
}

Times IntoVisibleView(TfrMain& w, const QByteArray& rtf) {
    QElapsedTimer t;
    t.start();
    LoadHistoryDocument(rtf, *w.RichEdit1->document());
    Times r;
    r.build = t.nsecsElapsed() / 1e9;
    t.restart();
    Present(*w.RichEdit1);
    r.show = t.nsecsElapsed() / 1e9;
    return r;
}

Times Median(std::vector<Times> runs) {
    std::sort(runs.begin(), runs.end(), [](const Times& a, const Times& b) { return a.total() < b.total(); });
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int runs = std::max(1, std::atoi(std::getenv("BENCH_RUNS") ? std::getenv("BENCH_RUNS") : "3"));
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kestrun-history-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Kestrun.ini") << "[Tovenhall]\nUpdateUrlPart=bench\nFTPHost=127.0.0.1:1\nFTPHost2=127.0.0.1:1\n";
    int rc = 0;
    {
        QtHandover ui;
        TdmTools tools;
        TdmUpdate update(tools, ui, dir.string());
        TfrMain w(tools, update, ui, (dir / "kestrun").string());
        w.show();
        QApplication::processEvents();

        std::printf("%-8s %8s  %28s  %28s  %7s\n", "history", "lines", "built apart, then shown (s)",
                    "into the visible view (s)", "ratio");
        std::printf("%-8s %8s  %8s %8s %8s    %8s %8s %8s\n", "", "", "build", "show", "total", "build", "show", "total");
        for (const auto& [label, size] : {std::pair{"200 KB", 200 * 1024}, std::pair{"3 MB", 3 * 1024 * 1024}}) {
            const QByteArray rtf = MakeHistory(size);
            std::vector<Times> apart, visible;
            for (int i = 0; i < runs; ++i) {
                apart.push_back(Apart(w, rtf));
                w.ShowHistory("");  // a fresh, empty view for the other way
                visible.push_back(IntoVisibleView(w, rtf));
                w.ShowHistory("");
            }
            const Times a = Median(apart), v = Median(visible);
            QTextDocument doc;
            LoadHistoryDocument(rtf, doc);
            std::printf("%-8s %8d  %8.3f %8.3f %8.3f    %8.3f %8.3f %8.3f  %6.1fx\n", label, doc.blockCount(), a.build,
                        a.show, a.total(), v.build, v.show, v.total(), v.total() / a.total());
            std::fflush(stdout);
        }
        ui.Shutdown();
    }
    std::filesystem::remove_all(dir);
    return rc;
}
