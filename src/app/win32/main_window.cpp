// main_window.cpp -- TfrMain of the Win32 face: its design in plain Win32 and common controls,
// and how it draws the logic's state.
#include "app/win32/main_window.h"

#include <richedit.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "app/win32/icons.h"
#include "app/win32/resources.h"
#include "app/win32/wide.h"
#include "app/win32/win32_handover.h"
#include "platform/error.h"

namespace kestrun {

// Set by main while the objects live and reset to null before they go.
TdmTools* dmTools = nullptr;
TdmUpdate* dmUpdate = nullptr;
TfrMain* frMain = nullptr;

// What a bar's caption is drawn from.
struct BarCaption {
    // Points into the window's own members, so the paint hook always reads the current caption and
    // the font handle made by the latest ApplyDpi.
    const std::string* caption;
    const HFONT* font;
};

namespace {

constexpr wchar_t kClassName[] = L"TfrMain";
constexpr int kIdBeenden = 101;
constexpr int kIdDownload = 102;
// The show step runs the logic's FormShow; see Show and OnMessage.
constexpr UINT kShowStepMessage = WM_APP + 1;  // posted after the first paint
constexpr UINT kJobMessage = WM_APP + 2;       // lParam: std::function<void()>*, deleted by the receiver
// A filled fraction of 0.25 becomes position 2500 of 10000.
constexpr int kBarSteps = 10000;               // the control counts in integers; finer than any pixel

HFONT Tahoma(int pixelHeight) {
    // A negative height asks for the character height, as the design gives it.
    return CreateFontW(-pixelHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Tahoma");
}

// The history document, handed to RichEdit in pieces.
struct StreamSource {
    // at is the offset of the next byte to hand out; it never passes bytes->size().
    const std::string* bytes;
    std::size_t at;
};

// RichEdit calls this again and again until it reports zero bytes. For 10000 bytes with a
// 4096-byte buffer the calls yield 4096, 4096, 1808 and then 0, which ends the stream.
DWORD CALLBACK ReadHistory(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* read) {
    auto* source = reinterpret_cast<StreamSource*>(cookie);
    const std::size_t left = source->bytes->size() - source->at;
    const std::size_t n = left < static_cast<std::size_t>(size) ? left : static_cast<std::size_t>(size);
    std::memcpy(buffer, source->bytes->data() + source->at, n);
    source->at += n;
    *read = static_cast<LONG>(n);
    return 0;
}

// Without SFF_SELECTION the whole content is replaced. Success is read from dwError, which the
// control fills in during EM_STREAMIN.
bool StreamIn(HWND edit, const std::string& bytes, WPARAM format) {
    StreamSource source{&bytes, 0};
    EDITSTREAM stream{reinterpret_cast<DWORD_PTR>(&source), 0, ReadHistory};
    SendMessageW(edit, EM_STREAMIN, format, reinterpret_cast<LPARAM>(&stream));
    return stream.dwError == 0;
}

// The history is only read: RichEdit keeps its caret even when read-only, so the caret it makes
// on focus and on clicks is taken away again. Selecting with the mouse still works.
LRESULT CALLBACK NoCaretProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    // The default handling runs first, so the caret the control makes for this message exists and
    // can then be removed.
    const LRESULT result = DefSubclassProc(hwnd, msg, wParam, lParam);
    switch (msg) {
        case WM_SETFOCUS:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_KEYDOWN:
        case WM_KEYUP:
            // Only while the edit has the focus, since the caret belongs to the focused window;
            // otherwise another window's caret would be destroyed.
            if (GetFocus() == hwnd) DestroyCaret();
            break;
        default:
            break;
    }
    return result;
}

// A progress bar that says what it counts: the control draws itself, then its caption over it.
LRESULT CALLBACK CaptionProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
    // The bar paints itself first, so the caption lands on top of the fill.
    const LRESULT result = DefSubclassProc(hwnd, msg, wParam, lParam);
    if (msg == WM_PAINT) {
        const auto* bar = reinterpret_cast<const BarCaption*>(data);
        const std::wstring text = Wide(*bar->caption);
        // A separate DC, because the default WM_PAINT has already ended its paint cycle; the text
        // is drawn centred over the whole client rectangle.
        HDC dc = GetDC(hwnd);
        RECT box;
        GetClientRect(hwnd, &box);
        // The font handle is read at paint time through the pointer, so a font remade for a new
        // DPI is used at once.
        HGDIOBJ old = SelectObject(dc, *bar->font);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        SelectObject(dc, old);
        ReleaseDC(hwnd, dc);
    }
    return result;
}

}  // namespace

// Order matters: common controls and the RichEdit library before the controls, the window before
// its children, the DPI before ApplyDpi, and the handle handed to the logic and the hand-over
// before FormCreate, which may already show messages.
TfrMain::TfrMain(HINSTANCE instance, TdmTools& tools, TdmUpdate& update, Win32Handover& ui, std::string exePath)
    : instance_(instance), ui_(ui), exePath_(std::move(exePath)), logic_(tools, update, ui, *this) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES | ICC_PROGRESS_CLASS | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    LoadLibraryW(L"Msftedit.dll");  // registers MSFTEDIT_CLASS; stays loaded for the process

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance_;
    wc.lpszClassName = kClassName;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW, in its wide form
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);  // face colour of buttons
    wc.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(kProgramIcon));
    RegisterClassExW(&wc);

    // this goes in as the creation parameter so WndProc can bind the window to this object in
    // WM_NCCREATE; the size here is replaced by Show.
    hwnd_ = CreateWindowExW(0, kClassName, Wide(window_text::kCaption).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                            CW_USEDEFAULT, CW_USEDEFAULT, 644, 428, nullptr, nullptr, instance_, this);
    if (!hwnd_) throw Error("Das Fenster kann nicht angelegt werden.");
    // GetDpiForWindow gives 0 on failure; 96 is the 100 % DPI.
    dpi_ = GetDpiForWindow(hwnd_);
    if (dpi_ == 0) dpi_ = 96;
    CreateControls();
    ApplyDpi();

    logic_.SetHandle(reinterpret_cast<platform::WindowHandle>(hwnd_));
    ui_.SetMainWindow(hwnd_);
    logic_.FormCreate(exePath_);
}

// The hand-over lets go of the window first; DestroyWindow then sends WM_DESTROY, which frees jobs
// still queued, and only afterwards are the GDI objects deleted.
TfrMain::~TfrMain() {
    ui_.SetMainWindow(nullptr);
    if (hwnd_) DestroyWindow(hwnd_);
    if (images_) ImageList_Destroy(images_);
    for (HFONT f : {font_, statusFont_, toolbarFont_})
        if (f) DeleteObject(f);
    for (HICON i : {bigIcon_, smallIcon_})
        if (i) DestroyIcon(i);
}

void TfrMain::CreateControls() {
    // CCS_NORESIZE and CCS_NOPARENTALIGN stop the toolbar from placing itself; Layout gives it its
    // place.
    dxBarManager1Bar1 = CreateWindowExW(0, TOOLBARCLASSNAMEW, L"Toolbar 1",
                                        WS_CHILD | WS_VISIBLE | TBSTYLE_FLAT | CCS_NORESIZE |
                                            CCS_NOPARENTALIGN | CCS_NODIVIDER,
                                        0, 0, 0, 0, hwnd_, nullptr, instance_, nullptr);
    SendMessageW(dxBarManager1Bar1, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);

    RichEdit1 = CreateWindowExW(WS_EX_CLIENTEDGE, MSFTEDIT_CLASS, L"",
                                WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL |
                                    ES_NOHIDESEL,
                                0, 0, 0, 0, hwnd_, nullptr, instance_, nullptr);
    // Raises the control's text limit so a long history is not cut off while streaming in.
    SendMessageW(RichEdit1, EM_EXLIMITTEXT, 0, 0x7FFFFFFE);
    SetWindowSubclass(RichEdit1, NoCaretProc, 1, 0);

    dxStatusBar1 = CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_TOOLTIPS, 0, 0, 0, 0,
                                   hwnd_, nullptr, instance_, nullptr);
    // The bars are children of the status bar, so Layout can place them into its parts in its
    // coordinates.
    cxProgressBar1 = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, dxStatusBar1,
                                     nullptr, instance_, nullptr);
    cxProgressBar2 = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, dxStatusBar1,
                                     nullptr, instance_, nullptr);
    tips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, instance_,
                            nullptr);
    // For each bar: range 0 to kBarSteps, the caption hook, and a tooltip tool keyed by the bar's
    // handle; TTF_SUBCLASS lets the tooltip watch the bar's mouse messages itself. The tip stays
    // empty until BarChanged.
    for (int i = 0; i < 2; ++i) {
        HWND bar = i == 0 ? cxProgressBar1 : cxProgressBar2;
        SendMessageW(bar, PBM_SETRANGE32, 0, kBarSteps);
        // Held by unique_ptr so the address passed as subclass data stays the same while the
        // window lives.
        captions_[i] = std::make_unique<BarCaption>(BarCaption{&bars_[i].Caption, &statusFont_});
        SetWindowSubclass(bar, CaptionProc, 1, reinterpret_cast<DWORD_PTR>(captions_[i].get()));
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = hwnd_;
        tool.uId = reinterpret_cast<UINT_PTR>(bar);
        tool.lpszText = const_cast<wchar_t*>(L"");
        SendMessageW(tips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
}

// Fonts, images, sizes and the window's own size for the DPI of the screen it stands on.
void TfrMain::ApplyDpi() {
    for (HFONT f : {font_, statusFont_})
        if (f) DeleteObject(f);
    // Called again on every DPI change, so both fonts are remade at the new scale and handed to
    // the controls.
    font_ = Tahoma(Scaled(13));
    statusFont_ = Tahoma(Scaled(11));
    SendMessageW(RichEdit1, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    SendMessageW(dxStatusBar1, WM_SETFONT, reinterpret_cast<WPARAM>(statusFont_), TRUE);

    // The toolbar's images drawn at the size they are shown: sharp at 150 % too.
    const int image = Scaled(32);
    // The new list is built and handed to the toolbar before the old one is destroyed, so the
    // toolbar never holds a destroyed list.
    HIMAGELIST fresh = ImageList_Create(image, image, ILC_COLOR32, 2, 0);
    for (Icon icon : {Icon::House, Icon::GlobeDownload}) {
        HBITMAP bitmap = DrawIconBitmap(icon, image);
        // The image list takes its own copy of the bitmap, so the bitmap is deleted right away.
        ImageList_Add(fresh, bitmap, nullptr);
        DeleteObject(bitmap);
    }
    SendMessageW(dxBarManager1Bar1, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(fresh));
    if (images_) ImageList_Destroy(images_);
    images_ = fresh;
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    // When this fails the toolbar keeps the font it had.
    if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi_)) {
        // The toolbar keeps the system's font, at this screen's DPI.
        if (toolbarFont_) DeleteObject(toolbarFont_);
        toolbarFont_ = CreateFontIndirectW(&metrics.lfMessageFont);
        SendMessageW(dxBarManager1Bar1, WM_SETFONT, reinterpret_cast<WPARAM>(toolbarFont_), TRUE);
    }
    // Buttons are added only on the first call; later DPI changes only swap images and fonts.
    // iBitmap 0 and 1 match the order House, GlobeDownload in which the images were added.
    if (SendMessageW(dxBarManager1Bar1, TB_BUTTONCOUNT, 0, 0) == 0) {
        static const wchar_t* const captions[] = {L"Beenden", L"Download"};
        TBBUTTON buttons[2]{};
        for (int i = 0; i < 2; ++i) {
            buttons[i].iBitmap = i;
            buttons[i].idCommand = i == 0 ? kIdBeenden : kIdDownload;
            buttons[i].fsState = TBSTATE_ENABLED;
            buttons[i].fsStyle = BTNS_BUTTON | BTNS_AUTOSIZE;
            buttons[i].iString = reinterpret_cast<INT_PTR>(captions[i]);
        }
        SendMessageW(dxBarManager1Bar1, TB_ADDBUTTONSW, 2, reinterpret_cast<LPARAM>(buttons));
    }
    // Recomputes the button sizes for the new images and font.
    SendMessageW(dxBarManager1Bar1, TB_AUTOSIZE, 0, 0);

    // The window's icons at this DPI.
    for (HICON i : {bigIcon_, smallIcon_})
        if (i) DestroyIcon(i);
    // Loaded from the resource at this DPI's sizes, so Windows picks the best matching image in
    // the icon.
    bigIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kProgramIcon), IMAGE_ICON, Scaled(32),
                                             Scaled(32), LR_DEFAULTCOLOR));
    smallIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kProgramIcon), IMAGE_ICON, Scaled(16),
                                               Scaled(16), LR_DEFAULTCOLOR));
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    // Last, because the band and status heights depend on the DPI just applied.
    Layout();
}

// The toolbar band on top, the status bar at the bottom, the history in between; its height is
// clamped at 0 when the window is shorter than band and status together.
void TfrMain::Layout() {
    RECT client;
    GetClientRect(hwnd_, &client);
    const int width = client.right - client.left, height = client.bottom - client.top;
    const int band = Scaled(58), status = Scaled(26);
    MoveWindow(dxBarManager1Bar1, 0, 0, width, band, TRUE);
    MoveWindow(dxStatusBar1, 0, height - status, width, status, TRUE);
    SendMessageW(dxStatusBar1, SB_SETMINHEIGHT, static_cast<WPARAM>(status), 0);
    // Right edges of the parts: part 0 up to Scaled(100), part 1 up to Scaled(200), part 2 (-1) to
    // the bar's end; part 2 holds the status text.
    const int parts[] = {Scaled(100), Scaled(200), -1};
    SendMessageW(dxStatusBar1, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(parts));
    for (int i = 0; i < 2; ++i) {
        RECT part;
        SendMessageW(dxStatusBar1, SB_GETRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&part));
        // The bars sit 1 pixel inside their part on the left and right and 2 pixels at top and
        // bottom.
        MoveWindow(i == 0 ? cxProgressBar1 : cxProgressBar2, part.left + 1, part.top + 2, part.right - part.left - 2,
                   part.bottom - part.top - 4, TRUE);
    }
    MoveWindow(RichEdit1, 0, band, width, std::max(0, height - band - status), TRUE);
}

void TfrMain::Show() {
    // The design's client area at this DPI, in the middle of the screen's work area.
    RECT frame{0, 0, Scaled(644), Scaled(428)};
    // Turns the wanted client area into a frame size for this window's styles at its DPI.
    AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)), dpi_);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const int w = frame.right - frame.left, h = frame.bottom - frame.top;
    const RECT& work = monitor.rcWork;
    // Centred in the work area: a work area 1920 wide with a frame 700 wide puts the left edge at
    // 610.
    SetWindowPos(hwnd_, nullptr, work.left + (work.right - work.left - w) / 2, work.top + (work.bottom - work.top - h) / 2,
                 w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    // Queued behind the first paint, so the window stands on the screen before the show step.
    if (!showStepPosted_) {
        showStepPosted_ = true;
        PostMessageW(hwnd_, kShowStepMessage, 0, 0);
    }
}

LRESULT CALLBACK TfrMain::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE arrives inside CreateWindowExW, so hwnd_ is known before it returns; messages
    // before it, such as WM_GETMINMAXINFO, find no object and go to DefWindowProcW.
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        static_cast<TfrMain*>(cs->lpCreateParams)->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<TfrMain*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->OnMessage(msg, wParam, lParam);
}

LRESULT TfrMain::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        // The platform's messages go to the logic with their wParam.
        case platform::WM_START_UPDATE:
        case platform::WM_UPDATE_FINISHED:
            logic_.Dispatch(msg, wParam);
            return 0;
        case kShowStepMessage:
            logic_.Guarded([this] {
                // Messages of the start-up (the missing configuration) wait for the window to stand.
                ui_.ShowWaitingMessages();
                logic_.FormShow();
            });
            return 0;
        case kJobMessage: {
            // Owned here from now on: the job is deleted after it runs, also when it throws.
            std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lParam));
            (*job)();
            return 0;
        }
        case WM_COMMAND:
            if (LOWORD(wParam) == kIdBeenden) {
                logic_.Guarded([this] { logic_.acBeendenExecute(); });
                return 0;
            }
            if (LOWORD(wParam) == kIdDownload) {
                // The command is checked against downloadEnabled_, so a click that reaches the
                // window while the button is off does nothing.
                if (downloadEnabled_) logic_.Guarded([this] { logic_.TriggerDownload(); });
                return 0;
            }
            break;
        case WM_SIZE:
            // WM_SIZE already arrives during CreateWindowExW, before CreateControls; the null
            // check skips Layout then.
            if (dxStatusBar1) Layout();
            return 0;
        case WM_DPICHANGED: {
            // The new DPI is in HIWORD; the window takes the suggested rectangle before ApplyDpi,
            // so Layout sees the new client size.
            dpi_ = HIWORD(wParam);
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            ApplyDpi();
            return 0;
        }
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            info->ptMinTrackSize = {Scaled(320), Scaled(200)};
            return 0;
        }
        case WM_SETCURSOR:
            // While the history loads or a run goes on: the arrow with the hourglass, since
            // Beenden still answers at once.
            if (busy_ && LOWORD(lParam) == HTCLIENT) {
                SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(32650)));  // IDC_APPSTARTING
                return TRUE;
            }
            break;
        // Not passed to DefWindowProcW, so the window is only hidden here; it is destroyed by the
        // destructor.
        case WM_CLOSE:
            // Closing the main window ends the application; the window goes at once, a run
            // still going is stopped once the loop has ended.
            logic_.WindowClosing();
            ShowWindow(hwnd_, SW_HIDE);
            return 0;
        case WM_DESTROY: {
            MSG pending;
            // Jobs still queued for this window are freed without running.
            while (PeekMessageW(&pending, hwnd_, kJobMessage, kJobMessage, PM_REMOVE))
                delete reinterpret_cast<std::function<void()>*>(pending.lParam);
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(hwnd_, msg, wParam, lParam);
}

// The control's position, 0 to kBarSteps, as BarChanged last set it.
int TfrMain::BarControlPosition(Bar bar) const {
    return static_cast<int>(SendMessageW(bar == FileBar ? cxProgressBar1 : cxProgressBar2, PBM_GETPOS, 0, 0));
}

std::string TfrMain::StatusText() const {
    // The length is in the low word; the buffer has room for the terminator and is then trimmed to
    // the text.
    const auto length = LOWORD(SendMessageW(dxStatusBar1, SB_GETTEXTLENGTHW, 2, 0));
    std::wstring text(length + 1u, L'\0');
    SendMessageW(dxStatusBar1, SB_GETTEXTW, 2, reinterpret_cast<LPARAM>(text.data()));
    text.resize(length);
    return Narrow(text);
}

bool TfrMain::DownloadButtonEnabled() const {
    return SendMessageW(dxBarManager1Bar1, TB_ISBUTTONENABLED, kIdDownload, 0) != 0;
}

std::string TfrMain::HistoryText() const {
    // The length may be larger than what is copied, so the string is cut to the count
    // GetWindowTextW returns.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(RichEdit1)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(RichEdit1, text.data(), static_cast<int>(text.size()))));
    return Narrow(text);
}

// ---- what the logic asks of the face ----

TBarValues& TfrMain::BarValues(Bar bar) { return bars_[bar]; }

void TfrMain::BarChanged(Bar bar) {
    HWND control = bar == FileBar ? cxProgressBar1 : cxProgressBar2;
    // A fraction of 0.33333 gives position 3333.
    const int position = static_cast<int>(std::lround(bars_[bar].FilledFraction() * kBarSteps));
    SendMessageW(control, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    InvalidateRect(control, nullptr, TRUE);  // the caption may have changed with the same position
    // The tip followed by the caption in brackets, kept in barTips_ for the tool's text pointer.
    barTips_[bar] = Wide(bars_[bar].Tip + " (" + bars_[bar].Caption + ")");
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = hwnd_;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = barTips_[bar].data();
    SendMessageW(tips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

// Part 2 is the text part beside the two bars.
void TfrMain::SetStatusText(const std::string& text) {
    const std::wstring wide = Wide(text);
    SendMessageW(dxStatusBar1, SB_SETTEXTW, 2, reinterpret_cast<LPARAM>(wide.c_str()));
    // Shown as a tooltip when the panel cuts the text.
    SendMessageW(dxStatusBar1, SB_SETTIPTEXTW, 2, reinterpret_cast<LPARAM>(wide.c_str()));
}

void TfrMain::SetDownloadEnabled(bool enabled) {
    // Kept apart from the control, so DownloadEnabled and the WM_COMMAND check answer without
    // asking the toolbar.
    downloadEnabled_ = enabled;
    SendMessageW(dxBarManager1Bar1, TB_ENABLEBUTTON, kIdDownload, MAKELPARAM(enabled ? TRUE : FALSE, 0));
}

bool TfrMain::DownloadEnabled() const { return downloadEnabled_; }

void TfrMain::ShowHistoryDocument(const std::string& rtf) {
    // RichEdit reads RTF itself; a document it cannot read as RTF is shown as plain text.
    SendMessageW(RichEdit1, WM_SETREDRAW, FALSE, 0);
    // Redraw is off while streaming so a half-read document is not painted; plain text is tried
    // only when RTF fails.
    const bool shown = StreamIn(RichEdit1, rtf, SF_RTF) || StreamIn(RichEdit1, rtf, SF_TEXT);
    SendMessageW(RichEdit1, EM_SETSEL, 0, 0);  // the newest entries, at the top
    SendMessageW(RichEdit1, WM_VSCROLL, SB_TOP, 0);
    SendMessageW(RichEdit1, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(RichEdit1, nullptr, TRUE);
    // Thrown only after redraw is back on, so the control is not left frozen.
    if (!shown) throw Error("Die Änderungshistorie kann nicht angezeigt werden.");
}

void TfrMain::RepaintNow() {
    // RDW_UPDATENOW paints the window and all its children before returning.
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

// Goes through WM_CLOSE, so it takes the same path as the user closing the window.
void TfrMain::CloseWindow() { SendMessageW(hwnd_, WM_CLOSE, 0, 0); }

// The message owns the job: kJobMessage runs and deletes it, WM_DESTROY deletes it unrun, and when
// posting fails it is deleted here and never runs.
void TfrMain::Queue(std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    if (!PostMessageW(hwnd_, kJobMessage, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

void TfrMain::ShowError(const std::string& text) { ui_.ShowError(text); }

void TfrMain::SetBusy(bool busy) {
    busy_ = busy;
    // Take the new cursor at once, not with the next mouse move.
    POINT at;
    // Sent only when the window under the cursor is the main window itself, with the hit test the
    // WM_SETCURSOR case looks for.
    if (GetCursorPos(&at) && WindowFromPoint(at) == hwnd_)
        SendMessageW(hwnd_, WM_SETCURSOR, reinterpret_cast<WPARAM>(hwnd_), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
}

}  // namespace kestrun
