// main_window_test.cpp -- TfrMain on Qt's offscreen platform with the real modules: progress,
// completion, the hand-over, the show step against local servers, runs started by hand, closing
// during a run.
#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QFontInfo>
#include <QScreen>
#include <QStatusBar>
#include <QTextBlock>
#include <QTest>
#include <QTextEdit>
#include <QToolBar>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/qt/progress_bar.h"
#include "app/qt/status_text.h"
#include "platform/error.h"
#include "update_world.h"
#include "window_fixture.h"

namespace kestrun::test {
namespace {

// Loopback port 1 is used wherever nothing may be reached: in an offline config or as the check
// host, so the window sees itself offline.
constexpr const char* kClosedPort = "127.0.0.1:1";
// The window appends the error count to this text, so a run with one error reads
// "...abgebrochen.1".
const QString kFailedText =
    QString::fromUtf8("Es ist ein Fehler während des Updates aufgetreten! Das Update wurde abgebrochen.");

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Remembers the previous value, or that there was none, so the destructor can put the
    // environment back exactly. The optional keeps "unset" apart from "set to empty".
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so `name` must outlive the object; every use here passes a string
    // literal.
    const char* name_;
    std::optional<std::string> old_;
};

// Both hosts point at the closed port, so a window built on this folder has a config but can reach
// no server.
void WriteOfflineConfig(const fs::path& dir) {
    WriteFile(dir / "Kestrun.ini", "[Tovenhall]\r\nUpdateUrlPart=demo\r\nFTPHost=127.0.0.1:1\r\nFTPHost2=127.0.0.1:1\r\n");
}

// Counts exact matches among all paths the server logged, e.g. how often Update.inf was asked for.
int CountRequests(const TestHttpServer& server, const std::string& path) {
    int n = 0;
    for (const auto& p : server.Requests()) n += p == path;
    return n;
}

// ---- the window's design ----

TEST(MainWindow, StartsReadyWithEmptyViewAndBarsAtZeroOfHundred) {
    TempDir dir;
    WriteOfflineConfig(dir.path());
    WindowWorld ww(dir.path());
    TfrMain& w = *ww.win;
    EXPECT_EQ(w.windowTitle(), "Kestrun");
    // The design size; the status text test relies on this width of 644.
    EXPECT_EQ(w.size(), QSize(644, 428));
    EXPECT_TRUE(w.acDownload->isEnabled());
    EXPECT_EQ(w.acBeenden->text(), "Beenden");
    EXPECT_EQ(w.acDownload->text(), "Download");
    EXPECT_EQ(w.acBeenden->icon().pixmap(32, 32).size(), QSize(32, 32));
    EXPECT_TRUE(w.acDownload->icon().pixmap(32, 32).hasAlphaChannel());
    EXPECT_TRUE(w.RichEdit1->document()->isEmpty());
    EXPECT_EQ(w.StatusText(), "");
    for (TProgressBar* bar : {w.cxProgressBar1, w.cxProgressBar2}) {
        EXPECT_EQ(bar->Max(), 100);
        EXPECT_EQ(bar->Position(), 0);
    }
    // The toolbar stays docked at the top: it cannot be moved, floated or docked elsewhere.
    EXPECT_FALSE(w.dxBarManager1Bar1->isMovable());
    EXPECT_FALSE(w.dxBarManager1Bar1->isFloatable());
    EXPECT_EQ(w.dxBarManager1Bar1->allowedAreas(), Qt::TopToolBarArea);
    EXPECT_EQ(w.toolBarArea(w.dxBarManager1Bar1), Qt::TopToolBarArea);
}

// Keeps a picture of the window in $KESTRUN_TEST_SHOTS, when set, for a look by eye.
void KeepShot(QWidget& w, const char* name) {
    // An unset or empty variable writes nothing, so ordinary runs leave no pictures.
    const QByteArray keep = qgetenv("KESTRUN_TEST_SHOTS");
    if (keep.isEmpty()) return;
    fs::create_directories(keep.toStdString());
    w.grab().save(QString::fromUtf8(keep) + "/" + name + ".png");
}

// At the design width the outcome of a failed run is read whole, a long path keeps its counts
// and its file name, and the whole text is always the tooltip; the bars say what they count.
TEST(MainWindow, StatusTextStaysReadableAtTheDesignWidth) {
    TempDir dir;
    WriteOfflineConfig(dir.path());
    // Offline, so the show step starts no run that could overwrite the texts the loop sets.
    ScopedEnv check("KESTRUN_CHECK_HOST", kClosedPort);
    WindowWorld ww(dir.path());
    TfrMain& w = *ww.win;
    w.show();
    // The panel is measured only once the show step is done and the window has its final layout.
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return w.FormShowDone(); }));
    ASSERT_EQ(w.width(), 644);
    TStatusText& panel = *w.dxStatusBar1Panel2;
    EXPECT_LE(panel.geometry().right(), w.dxStatusBar1->width());

    const QString failed = kFailedText + "1";
    const QString path = QString::fromUtf8(
        "Prüfe 3 von 120  \\Handbuch\\Kapitel 4 Auswertungen und Berichte\\Abbildungen in hoher Auflösung\\Übersicht der Preise 2026.png ");
    struct StatusCase {
        QString text;
        bool whole;
        QString begins, ends;
    };
    // A long file name deep down: the folders give way, never the start of the name.
    const QString longName = QString::fromUtf8(
        "Prüfe 3 von 120  \\Handbuch\\Kapitel 4 Auswertungen und Berichte\\Abbildungen\\Preisübersicht aller Filialen 2026.png ");
    // `whole` means the panel shows the text unshortened. For the two paths, `begins` and `ends`
    // pin which parts survive shortening: the count and the file name survive, and folders drop
    // out of the middle.
    const std::vector<StatusCase> cases = {
        {"Update beendet.", true, "Update beendet.", "Update beendet."},
        {failed, true, "Es ist ein Fehler", "abgebrochen.1"},
        {path, false, QString::fromUtf8("Prüfe 3 von 120  \\Handbuch\\"), QString::fromUtf8("\\Übersicht der Preise 2026.png ")},
        {longName, false, QString::fromUtf8("Prüfe 3 von 120  \\"), QString::fromUtf8("\\Preisübersicht aller Filialen 2026.png ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // With item number and count at 0, only the text changes (see the progress test's first
        // row), so the bars do not interfere.
        w.UpdateProgress(c.text.toStdString(), 0, 0, false);
        // Lets the panel lay out and shorten the new text before it is measured.
        QCoreApplication::processEvents();
        EXPECT_EQ(w.StatusText(), c.text);
        EXPECT_EQ(panel.toolTip(), c.text);
        EXPECT_EQ(panel.ShownWhole(), c.whole);
        EXPECT_TRUE(panel.ShownText().startsWith(c.begins)) << panel.ShownText().toStdString();
        EXPECT_TRUE(panel.ShownText().endsWith(c.ends)) << panel.ShownText().toStdString();
        // Whatever is shown must fit the panel's content width in the panel's font.
        EXPECT_LE(QFontMetrics(panel.font()).horizontalAdvance(panel.ShownText()), panel.contentsRect().width());
        if (c.text == failed) KeepShot(w, "status-failed");
        if (c.text == path) KeepShot(w, "status-path");
    }
    EXPECT_TRUE(w.cxProgressBar1->toolTip().contains("Dateien"));
    EXPECT_TRUE(w.cxProgressBar2->toolTip().contains("Bytes"));
}

// A full file bar beside a nearly empty byte bar: each bar's caption and tooltip say what it
// counts and how far it is.
TEST(MainWindow, BarsSayWhatTheyCount) {
    TempDir dir;
    WriteOfflineConfig(dir.path());
    WindowWorld ww(dir.path());
    TfrMain& w = *ww.win;
    EXPECT_EQ(w.cxProgressBar1->Text(), "Dateien");
    EXPECT_EQ(w.cxProgressBar2->Text(), "Bytes");

    // Item 1 of 1 fills the file bar. The byte bar then starts at 0, gets a 50 MiB maximum and
    // reaches 1 MiB, which is 1/50 = 2 %, shown as "Bytes 2 %" and "1,0 MB von 50,0 MB".
    w.UpdateProgress("Download und Update 1 von 1  \\Daten\\gross.dat ", 1, 1, false);
    w.setHTTPStatus(0);
    w.setHTTPStatusMax(50 * 1024 * 1024);
    w.setHTTPStatus(1024 * 1024);
    EXPECT_EQ(w.cxProgressBar1->FilledFraction(), 1);
    EXPECT_EQ(w.cxProgressBar1->Text(), "Datei 1/1");
    EXPECT_EQ(w.cxProgressBar1->toolTip(), QString::fromUtf8("Dateien des Updates: erst geprüft, dann installiert: Datei 1 von 1"));
    EXPECT_EQ(w.cxProgressBar2->Text(), "Bytes 2 %");
    EXPECT_EQ(w.cxProgressBar2->toolTip(), QString::fromUtf8("Bytes der laufenden Übertragung: 1,0 MB von 50,0 MB"));
    // The end of a transfer (1 of 1) names no size.
    w.setHTTPStatus(1);
    w.setHTTPStatusMax(1);
    EXPECT_EQ(w.cxProgressBar2->Text(), "Bytes");
    EXPECT_EQ(w.cxProgressBar2->FilledFraction(), 1);
}

// The history is read, not edited: no caret, and typing changes nothing; the mouse still selects.
TEST(MainWindow, HistoryViewTakesNoTypingAndShowsNoCaret) {
    TempDir dir;
    WriteOfflineConfig(dir.path());
    WindowWorld ww(dir.path());
    TfrMain& w = *ww.win;
    w.ShowHistory(QByteArray("{\\rtf1\\ansi Version 2.0\\par}"));
    w.show();
    w.RichEdit1->setFocus();
    // The view has focus after show, so an editable view would take these keystrokes.
    QTest::keyClicks(w.RichEdit1, "abc");
    QTest::keyClick(w.RichEdit1, Qt::Key_Delete);
    EXPECT_EQ(w.RichEdit1->toPlainText(), "Version 2.0\n");
    const Qt::TextInteractionFlags flags = w.RichEdit1->textInteractionFlags();
    EXPECT_FALSE(flags & Qt::TextEditable);
    EXPECT_FALSE(flags & Qt::TextSelectableByKeyboard) << "a keyboard cursor is drawn as a caret";
    EXPECT_TRUE(flags & Qt::TextSelectableByMouse);
}

// ---- progress ----

struct ProgressStep {
    // `no` and `count` are passed to UpdateProgress; max, position and filled are the file bar's
    // expected state after that call.
    std::int32_t no, count;
    double max, position, filled;
};

struct ProgressCase {
    const char* name;
    std::vector<ProgressStep> steps;
};

TEST(MainWindow, UpdateProgressMovesTheFileBarOneAheadAndAlwaysSetsTheText) {
    // The file bar shows the item after `no`: 3 of 10 gives max 10, position 4 and filled 0.4. A
    // zero or negative number or count leaves the bar at its start of 100 and 0. For the last
    // item, 10 of 10, the bar stays at position 10 and is drawn full. A later call with 1 of 100
    // brings it back down to 2/100 = 0.02.
    const std::vector<ProgressCase> cases = {
        {"no item number: text only", {{0, 5, 100, 0, 0}}},
        {"no item count: text only", {{3, 0, 100, 0, 0}}},
        {"negative numbers: text only", {{-1, 5, 100, 0, 0}, {2, -4, 100, 0, 0}}},
        {"3 of 10 shows 4 of 10", {{3, 10, 10, 4, 0.4}}},
        {"last item: beyond the maximum, drawn full", {{10, 10, 10, 10, 1}}},
        {"two compared, then one installed", {{1, 2, 2, 2, 1}, {2, 2, 2, 2, 1}, {1, 1, 1, 1, 1}}},
        {"a new run starts low again", {{5, 5, 5, 5, 1}, {1, 100, 100, 2, 0.02}}},
    };
    TempDir dir;
    WriteOfflineConfig(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case, so each starts from the fresh 0 of 100.
        WindowWorld ww(dir.path());
        int k = 0;
        for (const auto& s : c.steps) {
            // The text carries spaces and non-ASCII letters and must come back unchanged as the
            // status text.
            const std::string text = "Prüfe " + std::to_string(++k) + " von 9  \\a b\\ü.txt ";
            // The last argument alternates between steps; the expectations are the same for both
            // values.
            ww.win->UpdateProgress(text, s.no, s.count, k % 2 == 0);
            EXPECT_EQ(ww.win->StatusText(), QString::fromStdString(text));
            EXPECT_EQ(ww.win->cxProgressBar1->Max(), s.max);
            EXPECT_EQ(ww.win->cxProgressBar1->Position(), s.position);
            EXPECT_DOUBLE_EQ(ww.win->cxProgressBar1->FilledFraction(), s.filled);
        }
    }
}

// `errors` travels as the message's first parameter; the other two fields are the expected status
// text and file bar position.
struct CompletionCase {
    std::uintptr_t errors;
    QString text;
    double fileBarPosition;
};

TEST(MainWindow, CompletionMessageShowsOutcomeClearsCallbacksAndMakesReady) {
    // With no errors the file bar moves from 4 to its maximum of 10. With errors it stays at 4,
    // where UpdateProgress("x", 3, 10) left it.
    const std::vector<CompletionCase> cases = {
        {0, "Update beendet.", 10},
        {2, kFailedText + "2", 4},
        {1, kFailedText + "1", 4},
    };
    TempDir dir;
    WriteOfflineConfig(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errors);
        WindowWorld ww(dir.path());
        TfrMain& w = *ww.win;
        // As in a run: Download disabled, callbacks installed, bars part-way.
        w.acDownload->setEnabled(false);
        ww.tools->fHTTPStatusCallback = [](std::int64_t) {};
        ww.tools->fHTTPStatusCallbackMax = [](std::int64_t) {};
        w.UpdateProgress("x", 3, 10, false);
        w.cxProgressBar2->SetMax(500);
        w.cxProgressBar2->SetPosition(250);

        // Download becoming enabled again is the sign that the posted completion message was
        // handled.
        ww.ui->Post(w.Handle(), platform::WM_UPDATE_FINISHED, c.errors, 0);
        ASSERT_TRUE(WindowWorld::WaitFor([&] { return w.acDownload->isEnabled(); }));
        EXPECT_EQ(w.StatusText(), c.text);
        EXPECT_EQ(w.cxProgressBar1->Position(), c.fileBarPosition);
        // The byte bar keeps its 500/250 in every case; only the file bar follows the outcome.
        EXPECT_EQ(w.cxProgressBar2->Max(), 500);
        EXPECT_EQ(w.cxProgressBar2->Position(), 250);
        EXPECT_FALSE(ww.tools->fHTTPStatusCallback);
        EXPECT_FALSE(ww.tools->fHTTPStatusCallbackMax);
    }
}

// ---- the hand-over ----

TEST(QtHandover, TransferStatusFromAnotherThreadWaitsUntilTheWindowHasIt) {
    TempDir dir;
    WriteOfflineConfig(dir.path());
    WindowWorld ww(dir.path());
    TfrMain& w = *ww.win;
    std::atomic<bool> done{false};
    std::vector<std::pair<double, double>> seenByWorker;  // (max, position) right after each call
    // Each reading is taken right after a call returns, so matching values show that the call
    // returned only after the bar had the new value.
    std::thread worker([&] {
        w.setHTTPStatus(0);
        w.setHTTPStatusMax(1000);
        seenByWorker.emplace_back(w.cxProgressBar2->Max(), w.cxProgressBar2->Position());
        w.setHTTPStatus(250);
        seenByWorker.emplace_back(w.cxProgressBar2->Max(), w.cxProgressBar2->Position());
        w.setHTTPStatus(5000);  // beyond the maximum: full
        seenByWorker.emplace_back(w.cxProgressBar2->Max(), w.cxProgressBar2->Position());
        done = true;
    });
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return done.load(); }));
    worker.join();
    // 5000 exceeds the maximum of 1000, so the position is held at 1000.
    const std::vector<std::pair<double, double>> expected = {{1000, 0}, {1000, 250}, {1000, 1000}};
    EXPECT_EQ(seenByWorker, expected);
    EXPECT_DOUBLE_EQ(w.cxProgressBar2->FilledFraction(), 1);
}

TEST(QtHandover, RunsAtOnceOnTheGuiThreadAndPassesErrorsBack) {
    QtHandover ui;
    bool ran = false;
    // Called on the GUI thread, Synchronize runs the function before it returns, so `ran` is
    // already true.
    ui.Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);

    std::string caught;
    std::thread worker([&] {
        try {
            // An Error thrown by the handed-over function comes back out of Synchronize in the
            // worker, with its message.
            ui.Synchronize([] { throw Error("kaputt"); });
        } catch (const Error& e) {
            caught = e.what();
        }
    });
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return !caught.empty(); }));
    worker.join();
    EXPECT_EQ(caught, "kaputt");
}

TEST(QtHandover, AfterTheLoopEndedWorkersAreCancelledInsteadOfWaiting) {
    QtHandover ui;
    std::atomic<int> cancelled{0};
    std::atomic<bool> ranLate{false};
    std::atomic<bool> started{false};
    // One worker is already waiting when the loop ends, one comes later.
    std::thread early([&] {
        started = true;
        try {
            ui.Synchronize([&] { ranLate = true; });
        } catch (const Cancelled&) {
            ++cancelled;
        }
    });
    while (!started) std::this_thread::yield();
    ui.Shutdown();
    early.join();
    std::thread late([&] {
        try {
            ui.Synchronize([&] { ranLate = true; });
        } catch (const Cancelled&) {
            ++cancelled;
        }
    });
    late.join();
    QCoreApplication::processEvents();  // the early request, if queued, must not run now
    // Both calls were cancelled and neither function ran, not even after the events were
    // processed.
    EXPECT_EQ(cancelled, 2);
    EXPECT_FALSE(ranLate);
}

TEST(QtHandover, EndRequestBeforeTheLoopSkipsItAndOneDuringItEndsIt) {
    {
        QtHandover ui;
        // Terminate before Exec: Exec returns 0 without calling the show function.
        ui.Terminate();
        bool shown = false;
        EXPECT_EQ(ui.Exec([&] { shown = true; }), 0);
        EXPECT_FALSE(shown);
    }
    {
        QtHandover ui;
        std::thread requester;
        // The function passed to Exec starts a thread that asks for the end from outside the GUI
        // thread. Exec returning shows that the request ended the running loop, and the thread is
        // joined only afterwards.
        ui.Exec([&] { requester = std::thread([&] { ui.Terminate(); }); });
        requester.join();
        EXPECT_TRUE(ui.Terminated());
    }
}

// ---- the history view ----

const QByteArray kFontsAndBullets =
    "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss Tahoma;}{\\f1\\froman Times New Roman;}{\\f2\\fmodern Courier New;}"
    "{\\f3\\froman Kestrun Antiqua;}}"
    "\\pard\\li720\\fi-360 \\bullet\\tab Punkt\\par"
    "\\pard{\\f1 Serifen}\\par{\\f2 Schreibmaschine}\\par{\\f3 Unbekannt}\\par Serifenlos\\par}";

// The family fontconfig picks for a pattern, as `fc-match` reports it.
QString FontconfigFamily(const std::string& pattern) {
    // Prints only the first family of the best match, with no newline, so the output compares
    // directly with a Qt family name.
    const auto r = RunProcess({"/usr/bin/fc-match", "-f", "%{family[0]}", pattern});
    return QString::fromStdString(r.out);
}

// The face the view draws the first character of `at` with.
QString DrawnFamily(const QTextEdit& view, const QString& at) {
    // The cursor goes one past the start of `at` because a cursor's char format is that of the
    // character before it. Resolving against the document's default font fills in unset
    // attributes, and QFontInfo reports the face actually matched.
    const QTextDocument& doc = *view.document();
    const int pos = doc.toPlainText().indexOf(at);
    QTextCursor cursor(const_cast<QTextDocument*>(&doc));
    cursor.setPosition(pos + 1);
    return QFontInfo(cursor.charFormat().font().resolve(doc.defaultFont())).family();
}

// A long history reaches the view in one step, in the view's font, with the document's own
// faces (resolved through fontconfig, not taken over by the view's sans-serif hint) and the
// document's indents.
TEST(MainWindowHistory, ReachesTheViewInOneStepWithTheDocumentsFacesAndIndents) {
    TempDir dir;
    WriteOfflineConfig(dir.path());
    WindowWorld ww(dir.path());
    TfrMain& w = *ww.win;
    w.show();
    // Drops the final brace so 3000 bulleted entries can be appended inside the same group, then
    // closes the group again.
    QByteArray rtf = kFontsAndBullets;
    rtf.chop(1);
    for (int i = 0; i < 3000; ++i) rtf += "\\pard\\li720\\fi-360 \\bullet\\tab Eintrag " + QByteArray::number(i) + "\\par";
    rtf += "}";
    int changes = 0;
    QObject::connect(w.RichEdit1, &QTextEdit::textChanged, [&] { ++changes; });
    w.ShowHistory(rtf);
    EXPECT_LE(changes, 1) << "the visible view was filled piece by piece";
    // The 5 paragraphs of kFontsAndBullets, plus 3000 entries, plus the empty block after the last
    // \par, give 3006.
    EXPECT_EQ(w.RichEdit1->document()->blockCount(), 3006);
    // The document's default font is the view's own font, so unmarked text matches the rest of the
    // window.
    EXPECT_EQ(w.RichEdit1->document()->defaultFont(), w.RichEdit1->font());
    EXPECT_EQ(w.RichEdit1->textCursor().position(), 0);

    const std::pair<QString, std::string> faces[] = {
        {"Serifen", "Times New Roman,serif"},
        {"Schreibmaschine", "Courier New,monospace"},
        {"Unbekannt", "Kestrun Antiqua,serif"},
        {"Serifenlos", "Tahoma,sans-serif"},
    };
    for (const auto& [at, pattern] : faces)
        EXPECT_EQ(DrawnFamily(*w.RichEdit1, at).section(" [", 0, 0).toStdString(), FontconfigFamily(pattern).toStdString());
    // Serif and sans-serif must resolve to different families, or the face checks above could pass
    // with a single font for all.
    EXPECT_NE(FontconfigFamily("Times New Roman,serif"), FontconfigFamily("Tahoma,sans-serif"));

    // The text after the bullet starts at the left indent, half an inch.
    const double inch = QGuiApplication::primaryScreen()->logicalDotsPerInchX();
    const QTextBlock first = w.RichEdit1->document()->firstBlock();
    // Laying out the first block through the document layout gives its QTextLayout the lines that
    // lineAt(0) reads.
    w.RichEdit1->document()->documentLayout()->blockBoundingRect(first);
    const QTextLine line = first.layout()->lineAt(0);
    const double margin = w.RichEdit1->document()->documentMargin();
    // Position 2 lies after the bullet and the tab, where "Punkt" starts. The block's x minus the
    // document margin gives the indent, which may be off by 1 pixel.
    EXPECT_NEAR(first.layout()->position().x() + line.cursorToX(2) - margin, inch / 2, 1.0);
    KeepShot(w, "history-fonts");
}

// ---- the show step ----

const std::string kHistory = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Tahoma;}}{\\b Version 2.0}\\par Gr\\'fc\\'dfe}";

// How History.rtf.zip is offered: not at all, as an RTF package, as a package of plain text, or as
// bytes that are no ZIP.
enum class History { Missing, Rtf, PlainText, NotZip };

// `online` picks the check host, `ide` brings up an X server with a fake IDE window, `runStarts`
// expects a run without a click, `view` is the expected history text and `errorBox` whether an
// error box appears.
struct ShowCase {
    const char* name;
    History history;
    bool online;
    bool ide;
    bool runStarts;
    QString view;
    bool errorBox;
};

void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

// Each row starts servers and a window and waits for a run: a test case of its own, so that
// CTest runs them side by side.
class ShowSituations : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowSituations, ConnectivityHistoryAndDevelopmentEnvironmentDecideWhatHappens) {
    const ShowCase& c = GetParam();
    UpdateWorld world;
    // One file on the server, so a run that starts has something to install in the client folder.
    world.Publish({{"readme.txt", "Hallo\r\n", true, false}});
    const std::string historyPath = world.UrlPath("History.rtf.zip");
    if (c.history == History::Rtf) WritePackage(world.ServerRoot() / "History.rtf.zip", "History.rtf", kHistory, true, false);
    if (c.history == History::PlainText)
        WritePackage(world.ServerRoot() / "History.rtf.zip", "History.rtf", "Neu: Drucken", false, false);
    // The primary answers the package path with HTML, so the fetch succeeds but yields no archive.
    if (c.history == History::NotZip) world.primary->ServeBytes(historyPath, "<html>Wartung</html>");
    // An online row points the check at the secondary; an offline row points it at the closed
    // port.
    ScopedEnv check("KESTRUN_CHECK_HOST", c.online ? world.secondary->hostPort() : kClosedPort);
    std::unique_ptr<Xvfb> x;
    std::unique_ptr<FakeIdeWindow> ide;
    std::unique_ptr<ScopedEnv> display;
    // DISPLAY is set only after the fake window is on the new X server. The pointers are destroyed
    // in reverse order, so DISPLAY is restored before the window and the server go.
    if (c.ide) {
        x = std::make_unique<Xvfb>();
        ide = std::make_unique<FakeIdeWindow>(x->display());
        display = std::make_unique<ScopedEnv>("DISPLAY", x->display());
    }

    BoxAnswerer boxes;
    WindowWorld ww(world.client);
    TfrMain& w = *ww.win;
    w.show();
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return w.FormShowDone(); }));
    // In every row the show step installs the update event handler.
    EXPECT_TRUE(static_cast<bool>(ww.update->OnUpdateEvent));
    if (c.runStarts) {
        // A run without a click ends with "Update beendet.", the installed file and a last box
        // parented to the window.
        ASSERT_TRUE(WindowWorld::WaitFor([&] { return w.StatusText() == "Update beendet."; }));
        EXPECT_EQ(ReadFile(world.client / "readme.txt"), "Hallo\r\n");
        ASSERT_FALSE(boxes.seen.empty());
        EXPECT_EQ(boxes.seen.back().text, "Das Update ist beendet.");
        EXPECT_EQ(boxes.seen.back().parent, &w);
    } else {
        QCoreApplication::processEvents();  // a posted start message would run here
        QCoreApplication::processEvents();
        EXPECT_TRUE(w.acDownload->isEnabled());
        EXPECT_FALSE(ww.update->RunInProgress());
        // No run means not even the manifest was requested.
        EXPECT_EQ(CountRequests(*world.primary, world.UrlPath("Update.inf")), 0);
        EXPECT_FALSE(fs::exists(world.client / "readme.txt"));
    }
    EXPECT_EQ(w.RichEdit1->toPlainText(), c.view);
    // Offline nothing happens by itself, and the status bar says why.
    if (!c.online) {
        EXPECT_TRUE(w.StatusText().startsWith("Keine Verbindung zum Internet")) << w.StatusText().toStdString();
    } else if (!c.runStarts) {
        EXPECT_EQ(w.StatusText(), "");
    }
    // When online, the history is fetched once and from the primary only; when offline, not at
    // all.
    EXPECT_EQ(CountRequests(*world.primary, historyPath), c.online ? 1 : 0);
    EXPECT_EQ(CountRequests(*world.secondary, historyPath), 0);
    // Only a KestrunError box with text counts as an error shown.
    const bool sawError = std::any_of(boxes.seen.begin(), boxes.seen.end(),
                                      [](const auto& s) { return s.name == "KestrunError" && !s.text.isEmpty(); });
    EXPECT_EQ(sawError, c.errorBox);
}

INSTANTIATE_TEST_SUITE_P(
    MainWindowShow, ShowSituations,
    ::testing::Values(
        ShowCase{"OfflineNothingFetchedNoRun", History::Rtf, false, false, false, "", false},
        ShowCase{"HistoryMissingTheRunStillStarts", History::Missing, true, false, true, "", false},
        ShowCase{"HistoryShownThenTheRun", History::Rtf, true, false, true, QString::fromUtf8("Version 2.0\nGrüße"), false},
        ShowCase{"HistoryThatIsNotRtfIsShownAsText", History::PlainText, true, false, true, "Neu: Drucken", false},
        ShowCase{"HistoryNotAnArchiveErrorBoxNoRun", History::NotZip, true, false, false, "", true},
        ShowCase{"DevelopmentEnvironmentHistoryNoRun", History::Rtf, true, true, false,
                 QString::fromUtf8("Version 2.0\nGrüße"), false}),
    [](const ::testing::TestParamInfo<ShowCase>& c) { return std::string(c.param.name); });

// The message waits for the window: it stands over the shown, empty window and belongs to it.
TEST(MainWindowShow, WithoutUpdateLocationTheMessageStandsOverTheWindowAndTheProgramEnds) {
    TempDir dir;  // no "Kestrun.ini"
    ScopedEnv check("KESTRUN_CHECK_HOST", kClosedPort);
    BoxAnswerer boxes;
    WindowWorld ww(dir.path());
    // Without a config, the hand-over is already terminated while the window is built, but the box
    // appears only after show.
    EXPECT_TRUE(ww.ui->Terminated());
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.seen.empty()) << "not before the window";
    TfrMain& w = *ww.win;
    w.show();
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return w.FormShowDone(); }));
    ASSERT_EQ(boxes.seen.size(), 1u);
    // The text as specified, then which file is missing.
    EXPECT_EQ(boxes.seen[0].text, QString::fromStdString("ini Datei mit der Updatekonfiguration fehlt!\r\nDie Datei " +
                                                         (dir.path() / "Kestrun.ini").string() + " fehlt"));
    EXPECT_EQ(boxes.seen[0].parent, &w);
    // Besides the box, the window keeps the exit status for a missing configuration, installs no
    // update handler and leaves every view at its start.
    EXPECT_EQ(w.ExitStatus(), kExitNoConfiguration);
    EXPECT_FALSE(static_cast<bool>(ww.update->OnUpdateEvent));
    EXPECT_TRUE(w.RichEdit1->document()->isEmpty());
    EXPECT_EQ(w.StatusText(), "");
    EXPECT_EQ(w.cxProgressBar1->Position(), 0);
    EXPECT_EQ(w.cxProgressBar2->Position(), 0);
    EXPECT_TRUE(w.acDownload->isEnabled());
}

TEST(MainWindowShow, ASecondWindowOfTheSameExecutableDoesNothing) {
    UpdateWorld world;
    world.Publish({{"readme.txt", "Hallo\r\n", true, false}});
    ScopedEnv check("KESTRUN_CHECK_HOST", world.secondary->hostPort());
    BoxAnswerer boxes;
    WindowWorld first(world.client);
    WindowWorld second(world.client);  // same lock path
    EXPECT_FALSE(first.ui->Terminated());
    // Only the second of the two windows on one client folder is terminated.
    EXPECT_TRUE(second.ui->Terminated());
    second.win->show();
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return second.win->FormShowDone(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(static_cast<bool>(second.update->OnUpdateEvent));
    // The first window is never shown and the second does nothing, so no request reaches the
    // primary at all.
    EXPECT_TRUE(world.primary->Requests().empty());
    EXPECT_EQ(second.win->ExitStatus(), kExitCompleted);
}

// ---- runs started by hand ----

TEST(MainWindowRun, DownloadIsRefusedWhileARunIsGoingAndWorksAgainAfterIt) {
    UpdateWorld world;
    // A large deflated file, and a stored one in a folder with a space, which is requested as
    // "sub%20dir".
    world.Publish({{"a.txt", std::string(300000, 'a'), true, false}, {"sub dir/b.txt", "b", false, false}});
    ScopedEnv check("KESTRUN_CHECK_HOST", kClosedPort);  // offline: nothing starts by itself
    BoxAnswerer boxes;
    WindowWorld ww(world.client);
    TfrMain& w = *ww.win;
    w.show();
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return w.FormShowDone(); }));

    // Triggering disables Download and installs both transfer callbacks before it returns.
    w.acDownload->trigger();
    EXPECT_FALSE(w.acDownload->isEnabled());
    EXPECT_TRUE(static_cast<bool>(ww.tools->fHTTPStatusCallback));
    EXPECT_TRUE(static_cast<bool>(ww.tools->fHTTPStatusCallbackMax));
    // Neither a start message nor another click starts a second run.
    ww.ui->Post(w.Handle(), platform::WM_START_UPDATE, 0, 0);
    w.acDownload->trigger();
    // Completion enables Download again and clears the callbacks.
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return w.StatusText() == "Update beendet."; }));
    EXPECT_TRUE(w.acDownload->isEnabled());
    EXPECT_FALSE(static_cast<bool>(ww.tools->fHTTPStatusCallback));
    // One run: each package fetched once (they download side by side, so in either order).
    std::vector<std::string> asked = world.PackageRequests();
    // Sorted, because the two packages may be requested in either order.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{world.UrlPath("a.txt.zip"), world.UrlPath("sub%20dir/b.txt.zip")}));
    EXPECT_EQ(ReadFile(world.client / "sub dir" / "b.txt"), "b");
    EXPECT_DOUBLE_EQ(w.cxProgressBar1->FilledFraction(), 1);
    EXPECT_EQ(w.cxProgressBar2->Position(), 0);  // reset after the run's last transfer

    // A failing run: the error text with its count, and Download is ready again.
    world.primary->SetFault(world.UrlPath("Update.inf"), "404");
    world.secondary->SetFault(world.UrlPath("Update.inf"), "404");
    w.acDownload->trigger();
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return w.acDownload->isEnabled(); }));
    EXPECT_EQ(w.StatusText(), kFailedText + "1");
    EXPECT_EQ(CountRequests(*world.secondary, world.UrlPath("Update.inf")), 1);
}

// While the development environment runs, the installation lives in the "Produktiv" sibling of
// the updater's folder: a run started by hand checks and installs there and starts the client there.
TEST(MainWindowRun, UnderTheDevelopmentEnvironmentDownloadInstallsIntoProduktivAndStartsTheClientThere) {
    UpdateWorld world;
    // The script writes started.txt beside itself, so the file shows which folder the client was
    // started in.
    const std::string script = "#!/bin/sh\necho gestartet > \"$(dirname \"$0\")/started.txt\"\n";
    world.Publish({{"client.sh", script, true, true}, {"sub dir/b.txt", "neu b", false, false}});
    // Produktiv sits beside the client folder under the temp root and holds an old b.txt that the
    // run must replace.
    const fs::path produktiv = world.dir / "Produktiv";
    WriteFile(produktiv / "sub dir" / "b.txt", "alt b");
    ScopedEnv check("KESTRUN_CHECK_HOST", world.secondary->hostPort());
    Xvfb x;
    FakeIdeWindow ide(x.display());
    ScopedEnv display("DISPLAY", x.display());
    BoxAnswerer boxes;
    WindowWorld ww(world.client, /*startProgram=*/true);
    TfrMain& w = *ww.win;
    w.show();
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return w.FormShowDone(); }));
    EXPECT_EQ(CountRequests(*world.primary, world.UrlPath("Update.inf")), 0) << "no run by itself";

    w.acDownload->trigger();
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return w.StatusText() == "Update beendet."; }));
    EXPECT_EQ(ReadFile(produktiv / "sub dir" / "b.txt"), "neu b");
    // The installed manifest is a byte copy of the served one.
    EXPECT_EQ(ReadFile(produktiv / "Update.inf"), world.manifest);
    EXPECT_EQ(Snapshot(world.client), (Tree{{"Kestrun.ini", ReadFile(world.client / "Kestrun.ini")},
                                            {"kestrun-cli", ReadFile(world.client / "kestrun-cli")}}))
        << "nothing is installed beside the updater";
    // Starting the client can end after the run does, hence the longer wait.
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return fs::exists(produktiv / "started.txt"); }, 10000));
    EXPECT_EQ(ReadFile(produktiv / "started.txt"), "gestartet\n");
}

TEST(MainWindowRun, ClosingDuringARunEndsItWithoutAPartialFile) {
    UpdateWorld world;
    // A stored package of 400000 bytes whose download the primary stalls, so the run is still
    // fetching when the window closes.
    world.Publish({{"big.dat", std::string(400000, 'x'), false, false}});
    world.primary->SetFault(world.UrlPath("big.dat.zip"), "stall");
    ScopedEnv check("KESTRUN_CHECK_HOST", world.secondary->hostPort());
    BoxAnswerer boxes;
    auto ww = std::make_unique<WindowWorld>(world.client);
    TfrMain& w = *ww->win;
    w.show();
    // Closing only after the primary has seen the request puts the close in the middle of the
    // download.
    ASSERT_TRUE(WindowWorld::WaitFor([&] { return CountRequests(*world.primary, world.UrlPath("big.dat.zip")) > 0; }));
    // Beenden hides the window and ends the hand-over at once, while the download is still
    // stalled.
    w.acBeenden->trigger();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(ww->ui->Terminated());
    ww.reset();  // the loop is over: the hand-over stops serving and the run is cancelled and joined
    EXPECT_TRUE(boxes.seen.empty());
    const Tree left = Snapshot(world.client);
    std::vector<std::string> names;
    for (const auto& [rel, content] : left) names.push_back(rel);
    // Only the ini and the CLI remain: neither big.dat nor a partial download is left behind.
    EXPECT_EQ(names, (std::vector<std::string>{"Kestrun.ini", "kestrun-cli"}));
}

}  // namespace
}  // namespace kestrun::test
