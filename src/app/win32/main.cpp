// main.cpp -- kestrun.exe: brings up dmTools, dmUpdate and frMain in that order and runs the
// message loop.
#include <clocale>

#include "app/win32/icons.h"
#include "app/win32/main_window.h"
#include "app/win32/win32_handover.h"
#include "base/utility.h"
#include "platform/error.h"
#include "platform/os.h"
#include "tools/dm_tools.h"
#include "update/dm_update.h"

int main() {
    using namespace kestrun;
    std::setlocale(LC_ALL, "");       // the user's dates, like the console hosts
    std::setlocale(LC_NUMERIC, "C");  // numbers in files and addresses stay locale-free
    // What the boxes say goes to standard error with the bytes of Linux (LF line ends).
    platform::UseBinaryStandardStreams();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    GdiplusSession gdiplus;

    Win32Handover ui(instance);
    TdmTools tools;
    dmTools = &tools;
    TdmUpdate update(tools, ui, GetExeDir());  // reads "Kestrun.ini"; without a location it asks to end
    dmUpdate = &update;
    int rc = 0;
    try {
        TfrMain window(instance, tools, update, ui);  // FormCreate: the single-instance test
        frMain = &window;
        ui.Exec([&window] { window.Show(); });
        // The loop has ended and the hand-over serves no more: a run still going stops at its
        // next safe point, and the window outlives it.
        update.CancelRun();
        rc = window.ExitStatus();
        frMain = nullptr;
    } catch (const std::exception&) {
        ui.ShowError(CurrentErrorText());
        rc = kExitRunFailed;
    }
    dmUpdate = nullptr;
    dmTools = nullptr;
    return rc;
}
