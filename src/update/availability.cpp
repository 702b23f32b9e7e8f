// availability.cpp -- the once-a-day availability check, the updater's self-update and its restart.
#include <ctime>
#include <filesystem>
#include <tuple>

#include "base/version.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"
#include "tools/http_client.h"
#include "update/availability_answer.h"
#include "update/dm_update.h"
#include "update/version_info.h"

namespace kestrun {

namespace {

// True when `when` lies before 00:00 of today's local date.
bool BeforeToday(const std::tm& when) {
    std::time_t now = std::time(nullptr);
    std::tm today = *std::localtime(&now);  // the user-interface thread is the only caller
    return std::tie(when.tm_year, when.tm_mon, when.tm_mday) < std::tie(today.tm_year, today.tm_mon, today.tm_mday);
}

}  // namespace

bool TdmUpdate::ExistUpdate() {
    if (!tools_.CheckInternet()) return false;

    std::string url;
    {
        TIniSession session(Ini);
        const std::string last = Ini.ReadString(kSection, "LastUpdateTest", "");
        if (!last.empty()) {
            auto when = platform::ParseLocalDateTime(last);
            if (when && !BeforeToday(*when)) return false;  // already checked today (or a later day is recorded)
        }
        // Written before the server is asked, so a failing request still counts as today's check.
        Ini.WriteString(kSection, "LastUpdateTest", platform::ShortDateToday());
        url = Ini.ReadString(kSection, "UpdateURL", "");
        if (url.empty()) {
            MissingConfiguration("UpdateURL");
            return false;
        }
    }

    std::string answer;
    {
        TDisconnectGuard connection(*IdHTTP1);
        answer = AvailabilityAnswer(IdHTTP1->Get(url, kMaxAnswerBytes, Compressed()));
    }

    const std::string manifest = exeDir_ + "/Update.inf";
    std::error_code ec;
    const std::string local =
        std::filesystem::exists(platform::PathFromUtf8(manifest), ec) ? tools_.GetMD5HashFromFile(manifest) : "";
    return answer != local;
}

void TdmUpdate::UpdateMySelf() {
    if (!tools_.CheckInternet()) return;

    const std::string name = platform::UpdaterFileName();
    const std::string path = exeDir_ + "/" + name;
    std::error_code ec;
    if (!std::filesystem::exists(platform::PathFromUtf8(path), ec)) throw Error(name + " fehlt im Ordner " + exeDir_);
    if (ReadFileVersion(path) == FileVersion()) return;

    // With keys configured the new file must be the one a signed manifest lists.
    std::optional<ExpectedContent> expected;
    if (SignatureRequired()) expected = SignedSelfUpdateContent();
    ui_.ShowMessageSync(name + " ist veraltet und wird nun aktualisiert");
    // Only the updater's own entry: an archive without it fails, and nothing else is written.
    if (ShownOnFailure(kPrimaryServer, [&] { return tools_.DownloadFileViaHTTP(SelfUpdateURL(), path, true, expected, true); }))
        platform::FlushFolder(exeDir_);  // the new updater survives a power cut from here on
}

void TdmUpdate::StartUpdateProgramm() { platform::OpenWithDesktop(platform::ExecutablePath()); }

}  // namespace kestrun
