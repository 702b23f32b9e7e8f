// window_logic.cpp -- TMainWindowLogic: the show step, the runs, their progress and outcome.
#include "app/window_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <tuple>

#include "base/utility.h"
#include "platform/error.h"
#include "platform/os.h"
#include "tools/dm_tools.h"
#include "tools/http_client.h"
#include "update/dm_update.h"

namespace kestrun {

void EchoMessage(const std::string& text) {
    std::string out = "kestrun: ";
    for (char c : text) {
        if (c == '\r') continue;
        out += c;
        if (c == '\n') out += "         ";
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

std::string ByteSizeText(double bytes) {
    static const char* const units[] = {"Bytes", "KB", "MB", "GB", "TB"};
    if (!(bytes >= 0)) bytes = 0;
    if (bytes < 1024) return std::to_string(static_cast<long long>(bytes)) + " Bytes";
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes);
    std::string s = text;
    std::replace(s.begin(), s.end(), '.', ',');  // German decimal comma, whatever the C locale says
    return s + " " + units[unit];
}

double TBarValues::Clamped(double value) const {
    if (max_ > 0) return std::clamp(value, 0.0, max_);
    return value;
}

void TBarValues::SetMax(double value) {
    if (std::isnan(value)) return;
    max_ = value;
    position_ = Clamped(position_);
}

void TBarValues::SetPosition(double value) {
    if (std::isnan(value)) return;
    position_ = Clamped(value);
}

double TBarValues::FilledFraction() const {
    if (!(max_ > 0)) return 0;
    return std::clamp(position_ / max_, 0.0, 1.0);
}

TMainWindowLogic::TMainWindowLogic(TdmTools& tools, TdmUpdate& update, platform::UiHandover& ui, TWindowFace& face)
    : tools_(tools), update_(update), ui_(ui), face_(face) {}

TMainWindowLogic::~TMainWindowLogic() {
    // The loop has ended: a history request still waiting stops at its next progress poll.
    historyCancel_ = true;
    if (historyWorker_.joinable()) {
        historyWorker_.join();
        update_.IdHTTP1->IsCancelled = nullptr;
    }
}

void TMainWindowLogic::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const Cancelled&) {
        // the application is ending
    } catch (const std::exception&) {
        face_.ShowError(CurrentErrorText());
    }
}

int TMainWindowLogic::ExitStatus() const {
    if (update_.UpdateUrlPart.empty()) return kExitNoConfiguration;
    if (secondInstance_ || update_.UpdateCompleted()) return kExitCompleted;
    return lastRunFailed_ ? kExitRunFailed : kExitNotCompleted;
}

void TMainWindowLogic::FormCreate(const std::string& exePath) {
    for (auto [bar, caption, tip] : {std::tuple{TWindowFace::FileBar, window_text::kFilesCaption, window_text::kFilesTip},
                                     std::tuple{TWindowFace::ByteBar, window_text::kBytesCaption, window_text::kBytesTip}}) {
        face_.BarValues(bar).Caption = caption;
        face_.BarValues(bar).Tip = tip;
        face_.BarChanged(bar);
    }
    const std::string path = exePath.empty() ? platform::ExecutablePath() : exePath;
    if (IsAlreadyRunning(path)) {
        secondInstance_ = true;
        ui_.Terminate();
    }
}

void TMainWindowLogic::FormShow() {
    if (ui_.Terminated() || update_.UpdateUrlPart.empty()) {
        formShowDone_ = true;
        return;
    }
    update_.OnUpdateEvent = [this](const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount,
                                   bool Finish) { UpdateProgress(MsgText, FileNo, FileCount, Finish); };
    // The connectivity check and the history request wait on the network, so a worker makes
    // them while the window stays painted and Beenden answers at once. Download waits until
    // they are done: a run would share the update module's HTTP client with the request.
    face_.SetDownloadEnabled(false);
    face_.SetBusy(true);
    update_.IdHTTP1->IsCancelled = [this] { return historyCancel_.load() || ui_.Terminated(); };
    historyWorker_ = std::thread([this] {
        auto result = std::make_shared<HistoryResult>();
        try {
            result->online = tools_.CheckInternet();
            if (result->online) {
                std::ostringstream stream;
                result->loaded = update_.LoadHistory(stream);
                result->bytes = stream.str();
            }
        } catch (...) {
            result->error = std::current_exception();
        }
        face_.Queue([this, result] { Guarded([this, &result] { HistoryArrived(*result); }); });
    });
}

void TMainWindowLogic::HistoryArrived(const HistoryResult& result) {
    historyWorker_.join();
    update_.IdHTTP1->IsCancelled = nullptr;  // a run installs its own
    formShowDone_ = true;
    face_.SetDownloadEnabled(true);
    UpdateBusy();
    if (ui_.Terminated()) return;
    // The reader's error ends the show step with its box; no run starts by itself then.
    if (result.error) std::rethrow_exception(result.error);
    if (!result.online) {
        // No box, no run: the status bar says why nothing happens.
        face_.SetStatusText(window_text::kOffline);
        return;
    }
    if (result.loaded) face_.ShowHistoryDocument(result.bytes);
    if (!tools_.IsIdeRunning()) ui_.Post(handle_, platform::WM_START_UPDATE, 0, 0);
}

bool TMainWindowLogic::Dispatch(unsigned msg, std::uintptr_t wParam) {
    if (msg == platform::WM_START_UPDATE) {
        Guarded([this] { WMStartUpdate(); });
        return true;
    }
    if (msg == platform::WM_UPDATE_FINISHED) {
        Guarded([this, wParam] { WMUpdateFinished(wParam); });
        return true;
    }
    return false;
}

void TMainWindowLogic::WMStartUpdate() {
    face_.RepaintNow();
    // An action runs only while enabled, so this does nothing during a run.
    if (face_.DownloadEnabled()) TriggerDownload();
}

void TMainWindowLogic::TriggerDownload() {
    try {
        acDownloadExecute();
    } catch (...) {
        // No run started, so no completion message will make the window ready again.
        tools_.fHTTPStatusCallback = nullptr;
        tools_.fHTTPStatusCallbackMax = nullptr;
        running_ = false;
        face_.SetDownloadEnabled(true);
        UpdateBusy();
        throw;
    }
}

void TMainWindowLogic::acDownloadExecute() {
    face_.SetDownloadEnabled(false);
    lastRunFailed_ = false;
    running_ = true;
    UpdateBusy();
    tools_.fHTTPStatusCallback = [this](std::int64_t aCount) { setHTTPStatus(aCount); };
    tools_.fHTTPStatusCallbackMax = [this](std::int64_t aMax) { setHTTPStatusMax(aMax); };
    update_.StartUpdateProcess(handle_);
}

void TMainWindowLogic::acBeendenExecute() { face_.CloseWindow(); }

void TMainWindowLogic::WindowClosing() {
    // Closing the main window ends the application; a running run is stopped after the loop.
    ui_.Terminate();
}

void TMainWindowLogic::WMUpdateFinished(std::uintptr_t wParam) {
    lastRunFailed_ = wParam != 0;
    if (wParam == 0) {
        face_.SetStatusText(window_text::kFinished);
        TBarValues& files = face_.BarValues(TWindowFace::FileBar);
        files.SetPosition(files.Max());
        face_.BarChanged(TWindowFace::FileBar);
    } else {
        face_.SetStatusText(std::string(window_text::kFailed) + std::to_string(static_cast<unsigned long long>(wParam)));
    }
    tools_.fHTTPStatusCallback = nullptr;
    tools_.fHTTPStatusCallbackMax = nullptr;
    running_ = false;
    face_.SetDownloadEnabled(true);
    UpdateBusy();
}

void TMainWindowLogic::UpdateProgress(const std::string& MsgText, std::int32_t FileNo, std::int32_t FileCount, bool) {
    if (FileCount > 0 && FileNo > 0) {
        TBarValues& files = face_.BarValues(TWindowFace::FileBar);
        files.SetMax(FileCount);
        // One item ahead of the text, as the run has always shown it.
        files.SetPosition(static_cast<double>(FileNo) + 1);
        // The caption names the item the text names, so a bar drawn one ahead still reads right.
        const std::string no = std::to_string(FileNo), count = std::to_string(FileCount);
        files.Caption = "Datei " + no + "/" + count;
        files.Tip = std::string(window_text::kFilesTip) + ": Datei " + no + " von " + count;
        face_.BarChanged(TWindowFace::FileBar);
    }
    face_.SetStatusText(MsgText);
}

void TMainWindowLogic::setHTTPStatus(std::int64_t aCount) {
    ui_.Synchronize([this, aCount] {
        face_.BarValues(TWindowFace::ByteBar).SetPosition(static_cast<double>(aCount));
        ShowByteCount();
    });
}

void TMainWindowLogic::setHTTPStatusMax(std::int64_t aMax) {
    ui_.Synchronize([this, aMax] {
        face_.BarValues(TWindowFace::ByteBar).SetMax(static_cast<double>(aMax));
        ShowByteCount();
    });
}

void TMainWindowLogic::ShowByteCount() {
    TBarValues& bytes = face_.BarValues(TWindowFace::ByteBar);
    // A finished transfer stands at 1 of 1: that is no size worth naming.
    const double max = bytes.Max(), position = bytes.Position();
    if (max > 1) {
        bytes.Caption = "Bytes " + std::to_string(static_cast<int>(position * 100 / max)) + " %";
        bytes.Tip = std::string(window_text::kBytesTip) + ": " + ByteSizeText(position) + " von " + ByteSizeText(max);
    } else {
        bytes.Caption = window_text::kBytesCaption;
        bytes.Tip = window_text::kBytesTip;
    }
    face_.BarChanged(TWindowFace::ByteBar);
}

void TMainWindowLogic::UpdateBusy() { face_.SetBusy(running_ || (historyWorker_.joinable() && !formShowDone_)); }

}  // namespace kestrun
