// window_face_test.cpp -- the Win32 face of the main window with the real modules, in the process,
// on a private X server: the same tables the Qt face meets, read back from the Win32 controls.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/win32/main_window.h"
#include "app/win32/win32_handover.h"
#include "platform/file.h"
#include "test_support.h"
#include "tools/dm_tools.h"
#include "update/dm_update.h"

namespace kestrun::test {
namespace {

// When the finish message reports errors, the status is this text followed by the error count, for
// example "...abgebrochen.2" for 2 errors.
const std::string kFailedText = "Es ist ein Fehler während des Updates aufgetreten! Das Update wurde abgebrochen.";

// dmTools, dmUpdate (reading dir/"Kestrun.ini", which finds no server) and frMain.
struct Win32World {
    // Members are built in declaration order: ui, tools, update, then the window that uses all
    // three.
    explicit Win32World(const fs::path& dir)
        : ui(std::make_unique<Win32Handover>(GetModuleHandleW(nullptr))),
          tools(std::make_unique<TdmTools>()),
          update(std::make_unique<TdmUpdate>(*tools, *ui, platform::Utf8FromPath(dir))),
          win(std::make_unique<TfrMain>(GetModuleHandleW(nullptr), *tools, *update, *ui,
                                        platform::Utf8FromPath(dir / "kestrun.exe"))) {}
    // The hand-over stops and the window goes first. update, tools and ui then go in reverse
    // declaration order.
    ~Win32World() {
        ui->Shutdown();
        win.reset();
    }

    // Dispatches the thread's messages until cond holds (false after 30 s).
    static bool PumpUntil(const std::function<bool()>& cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            MSG msg;
            // Drains every pending message before each check, then sleeps 5 ms so the loop does
            // not spin.
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            Sleep(5);
        }
        return true;
    }

    std::unique_ptr<Win32Handover> ui;
    std::unique_ptr<TdmTools> tools;
    std::unique_ptr<TdmUpdate> update;
    std::unique_ptr<TfrMain> win;
};

void WriteOfflineConfig(const fs::path& dir) {
    // Both hosts point at port 1 on the loopback address, so no server is reached.
    WriteFile(dir / "Kestrun.ini", "[Tovenhall]\r\nUpdateUrlPart=demo\r\nFTPHost=127.0.0.1:1\r\nFTPHost2=127.0.0.1:1\r\n");
}

TEST(Win32Window, StartsReadyWithEmptyViewAndBarsAtZeroOfHundred) {
    TempDir dir;
    WriteOfflineConfig(dir.path());
    Win32World w(dir.path());
    wchar_t title[32] = {};
    GetWindowTextW(w.win->Handle(), title, 32);
    EXPECT_EQ(std::wstring(title), L"Kestrun");
    EXPECT_TRUE(w.win->DownloadButtonEnabled());
    EXPECT_EQ(w.win->StatusText(), "");
    EXPECT_EQ(w.win->HistoryText(), "");
    // The history view has to be read-only.
    EXPECT_TRUE(GetWindowLongPtrW(w.win->RichEdit1, GWL_STYLE) & ES_READONLY);
    for (TfrMain::Bar bar : {TfrMain::FileBar, TfrMain::ByteBar}) {
        EXPECT_EQ(w.win->BarState(bar).Max(), 100);
        EXPECT_EQ(w.win->BarState(bar).Position(), 0);
        EXPECT_EQ(w.win->BarControlPosition(bar), 0);
    }
    EXPECT_EQ(w.win->BarState(TfrMain::FileBar).Caption, "Dateien");
    EXPECT_EQ(w.win->BarState(TfrMain::ByteBar).Caption, "Bytes");
}

// no and count go to UpdateProgress. max and position are the file bar state that is expected
// afterwards.
struct ProgressStep {
    std::int32_t no, count;
    double max, position;
    int shown;  // the control's position, of 10000
};

struct ProgressCase {
    const char* name;
    std::vector<ProgressStep> steps;
};

TEST(Win32Window, UpdateProgressMovesTheFileBarOneAheadAndAlwaysSetsTheText) {
    // The bar is one ahead of the item number. "3 of 10" gives position 4 of max 10, shown as 4/10
    // × 10000 = 4000. "1 of 100" gives 2 of 100, shown as 200. "10 of 10" and "1 of 2" are
    // expected at position 10 and 2, the bar's maximum, and are drawn full.
    const std::vector<ProgressCase> cases = {
        {"no item number: text only", {{0, 5, 100, 0, 0}}},
        {"no item count: text only", {{3, 0, 100, 0, 0}}},
        {"negative numbers: text only", {{-1, 5, 100, 0, 0}, {2, -4, 100, 0, 0}}},
        {"3 of 10 shows 4 of 10", {{3, 10, 10, 4, 4000}}},
        {"last item: beyond the maximum, drawn full", {{10, 10, 10, 10, 10000}}},
        {"two compared, then one installed", {{1, 2, 2, 2, 10000}, {2, 2, 2, 2, 10000}, {1, 1, 1, 1, 10000}}},
        {"a new run starts low again", {{5, 5, 5, 5, 10000}, {1, 100, 100, 2, 200}}},
    };
    TempDir dir;
    WriteOfflineConfig(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh window per case, but steps within a case share one. In "a new run starts low
        // again", the bar has to drop from 5 of 5 to 2 of 100.
        Win32World w(dir.path());
        int k = 0;
        for (const auto& s : c.steps) {
            // The text grows with each step and carries backslashes, a double space and "ü" to
            // show it reaches the status unchanged. The last argument alternates between steps.
            const std::string text = "Prüfe " + std::to_string(++k) + " von 9  \\a b\\ü.txt ";
            w.win->Logic().UpdateProgress(text, s.no, s.count, k % 2 == 0);
            EXPECT_EQ(w.win->StatusText(), text);
            EXPECT_EQ(w.win->BarState(TfrMain::FileBar).Max(), s.max);
            EXPECT_EQ(w.win->BarState(TfrMain::FileBar).Position(), s.position);
            EXPECT_EQ(w.win->BarControlPosition(TfrMain::FileBar), s.shown);
        }
    }
}

struct CompletionCase {
    std::uintptr_t errors;
    std::string text;
    double fileBarPosition;
};

TEST(Win32Window, CompletionMessageShowsOutcomeClearsCallbacksAndMakesReady) {
    const std::vector<CompletionCase> cases = {
        {0, "Update beendet.", 10},
        {2, kFailedText + "2", 4},
    };
    TempDir dir;
    WriteOfflineConfig(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errors);
        Win32World w(dir.path());
        // As in a run: callbacks installed, bars part-way, then the run's posted message.
        w.tools->fHTTPStatusCallback = [](std::int64_t) {};
        w.tools->fHTTPStatusCallbackMax = [](std::int64_t) {};
        // Sets the status to "x", which the wait below watches for a change.
        w.win->Logic().UpdateProgress("x", 3, 10, false);
        w.win->Logic().setHTTPStatusMax(500);
        w.win->Logic().setHTTPStatus(250);
        // The error count travels in the message's first parameter, as errors.
        w.ui->Post(reinterpret_cast<platform::WindowHandle>(w.win->Handle()), platform::WM_UPDATE_FINISHED, c.errors, 0);
        ASSERT_TRUE(Win32World::PumpUntil([&] { return w.win->StatusText() != "x"; }));
        EXPECT_EQ(w.win->StatusText(), c.text);
        EXPECT_TRUE(w.win->DownloadButtonEnabled());
        // With no errors, the file bar from "3 of 10" ends at 10. With errors, it stays at 4.
        EXPECT_EQ(w.win->BarState(TfrMain::FileBar).Position(), c.fileBarPosition);
        EXPECT_EQ(w.win->BarState(TfrMain::ByteBar).Max(), 500);
        EXPECT_EQ(w.win->BarState(TfrMain::ByteBar).Position(), 250);
        // 250 of 500 is 50 %, which the byte bar's caption shows.
        EXPECT_EQ(w.win->BarState(TfrMain::ByteBar).Caption, "Bytes 50 %");
        EXPECT_FALSE(w.tools->fHTTPStatusCallback);
        EXPECT_FALSE(w.tools->fHTTPStatusCallbackMax);
    }
}

// RichEdit reads the RTF itself; a document that is no RTF stands as plain text.
TEST(Win32Window, HistoryIsShownFromRtfOrElseAsPlainText) {
    TempDir dir;
    WriteOfflineConfig(dir.path());
    Win32World w(dir.path());
    // The expected text keeps the bold part's words and the \'fc\'df characters as "Grüße",
    // without the markup.
    w.win->ShowHistory("{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fcharset0 Tahoma;}}\\f0 {\\b Version 2.0} Gr\\'fc\\'dfe\\par}");
    EXPECT_TRUE(w.win->HistoryText().starts_with("Version 2.0 Grüße")) << w.win->HistoryText();
    // The same view then takes text with no RTF header and shows it as it stands.
    w.win->ShowHistory("Nur Text, kein RTF");
    EXPECT_TRUE(w.win->HistoryText().starts_with("Nur Text, kein RTF")) << w.win->HistoryText();
}

}  // namespace
}  // namespace kestrun::test
