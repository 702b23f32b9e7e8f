// main_window.h -- TfrMain of the Win32 face: toolbar, RichEdit history, two progress bars in the
// status bar, drawing what the window logic decides. Per-monitor DPI aware.
#pragma once

#include "app/win32/windows_headers.h"
#include <commctrl.h>

#include <functional>
#include <memory>
#include <string>

#include "app/window_logic.h"

namespace kestrun {

class TdmTools;
class TdmUpdate;
class Win32Handover;
struct BarCaption;

class TfrMain : private TWindowFace {
public:
    using TWindowFace::Bar;
    using TWindowFace::FileBar;
    using TWindowFace::ByteBar;

    // exePath: the path the single-instance test locks; empty means the running executable.
    TfrMain(HINSTANCE instance, TdmTools& tools, TdmUpdate& update, Win32Handover& ui, std::string exePath = {});
    ~TfrMain() override;
    TfrMain(const TfrMain&) = delete;
    TfrMain& operator=(const TfrMain&) = delete;

    // Shows the window in the middle of its screen; the show step follows its first paint.
    void Show();
    HWND Handle() const { return hwnd_; }
    int ExitStatus() const { return logic_.ExitStatus(); }
    // The Beenden action, as a click on the button.
    void acBeendenExecute() { logic_.acBeendenExecute(); }
    // The handlers, for a host or a test that drives the window as the modules do.
    TMainWindowLogic& Logic() { return logic_; }
    void ShowHistory(const std::string& rtf) { ShowHistoryDocument(rtf); }

    // What the controls show: the bar's values and its control's position (of 10000), the
    // status text, the Download button's state, the history as plain text.
    const TBarValues& BarState(Bar bar) const { return bars_[bar]; }
    int BarControlPosition(Bar bar) const;
    std::string StatusText() const;
    bool DownloadButtonEnabled() const;
    std::string HistoryText() const;

    // ---- components ----
    HWND dxBarManager1Bar1 = nullptr;
    HWND RichEdit1 = nullptr;
    HWND dxStatusBar1 = nullptr;
    HWND cxProgressBar1 = nullptr;
    HWND cxProgressBar2 = nullptr;

private:
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);

    // ---- TWindowFace ----
    TBarValues& BarValues(Bar bar) override;
    void BarChanged(Bar bar) override;
    void SetStatusText(const std::string& text) override;
    void SetDownloadEnabled(bool enabled) override;
    bool DownloadEnabled() const override;
    void ShowHistoryDocument(const std::string& rtf) override;
    void RepaintNow() override;
    void CloseWindow() override;
    void Queue(std::function<void()> job) override;
    void ShowError(const std::string& text) override;
    void SetBusy(bool busy) override;

    int Scaled(int pixels) const { return MulDiv(pixels, static_cast<int>(dpi_), 96); }
    void CreateControls();
    void ApplyDpi();
    void Layout();

    HINSTANCE instance_;
    Win32Handover& ui_;
    std::string exePath_;
    HWND hwnd_ = nullptr;
    HWND tips_ = nullptr;
    HFONT font_ = nullptr;
    HFONT statusFont_ = nullptr;
    HFONT toolbarFont_ = nullptr;
    HIMAGELIST images_ = nullptr;
    HICON bigIcon_ = nullptr;
    HICON smallIcon_ = nullptr;
    UINT dpi_ = 96;
    bool busy_ = false;
    bool downloadEnabled_ = true;
    bool showStepPosted_ = false;
    TBarValues bars_[2];
    std::wstring barTips_[2];
    std::unique_ptr<BarCaption> captions_[2];
    TMainWindowLogic logic_;
};

// The process-wide objects, set by start-up.
extern TdmTools* dmTools;
extern TdmUpdate* dmUpdate;
extern TfrMain* frMain;

}  // namespace kestrun
