// config.cpp -- reading "Kestrun.ini" and forming every server address.
#include <filesystem>

#include "base/text.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"
#include "tools/http_client.h"
#include "update/dm_update.h"

namespace kestrun {

namespace {

// The four path templates each hold one "%s", which FormatTemplate fills with UpdateUrlPart; these
// are only the fallbacks for keys that "Kestrun.ini" leaves out.
constexpr const char* kDefaultRootPath = "/NOLK/%s/Update/";
constexpr const char* kTestScriptPath = "/NOLK/%s/TestForUpdate.php";
constexpr const char* kManifestPath = "/NOLK/%s/Update/Update.inf";
constexpr const char* kDefaultPrgFileName = "Orvelin.exe";

}  // namespace

void TdmUpdate::DataModuleCreate() {
    // The file name must be set before GetUpdateUrlPart, because every ReadString reads that file.
    Ini.FileName = platform::Utf8FromPath(platform::PathFromUtf8(exeDir_) / platform::PathFromUtf8(kConfigFileName));
    try {
        GetUpdateUrlPart();
    } catch (...) {
        // An unreadable configuration stops the program like a missing one, with its own reason.
        ui_.ShowMessageSync(CurrentErrorText());
        ui_.Terminate();
        return;
    }
    // CAFile is known only once the configuration has been read, and the toolkit and the HTTP
    // client get the same settings, so every transfer trusts the same certificates.
    TlsSettings tls;
    tls.caFile = CAFile;
    tools_.SetTlsSettings(tls);
    IdHTTP1->SetTlsSettings(tls);
}

void TdmUpdate::GetUpdateUrlPart() {
    {
        // The session's scope ends before MissingConfiguration, which opens a session of its own.
        TIniSession session(Ini);
        UpdateUrlPart = Ini.ReadString(kSection, "UpdateUrlPart", "");
        FTPRootPath = Ini.ReadString(kSection, "FTPRootPath", kDefaultRootPath);
        FTPHost = Ini.ReadString(kSection, "FTPHost", kDefaultFTPHost);
        // The default addresses follow the host just read.
        DefaultUpdateURL = Ini.ReadString(kSection, "DefaultUpdateURL", "https://" + FTPHost + kTestScriptPath);
        DefaultUpdateInfURL = Ini.ReadString(kSection, "DefaultUpdateInfURL", "https://" + FTPHost + kManifestPath);
        FTPRootPath2 = Ini.ReadString(kSection, "FTPRootPath2", kDefaultRootPath);
        FTPHost2 = Ini.ReadString(kSection, "FTPHost2", kDefaultFTPHost2);
        // The secondary server's defaults use plain http, as Base2 does.
        DefaultUpdateURL2 = Ini.ReadString(kSection, "DefaultUpdateURL2", "http://" + FTPHost2 + kTestScriptPath);
        DefaultUpdateInfURL2 = Ini.ReadString(kSection, "DefaultUpdateInfURL2", "http://" + FTPHost2 + kManifestPath);
        PrgFileName = Ini.ReadString(kSection, "PrgFileName", kDefaultPrgFileName);
        // A PEM file of certificates to trust instead of the system's store (private CA, tests).
        CAFile = Ini.ReadString(kSection, "CAFile", "");
        // A relative name is taken against exeDir: "certs/ca.pem" becomes exeDir/certs/ca.pem,
        // while an absolute name replaces exeDir under the path join.
        if (!CAFile.empty())
            CAFile = platform::Utf8FromPath(
                (platform::PathFromUtf8(exeDir_) / platform::PathFromUtf8(CAFile)).lexically_normal());
        UpdatePublicKey = Ini.ReadString(kSection, "UpdatePublicKey", "");
        // Only the exact text "1" switches it on; "true" or "yes" leave it off.
        VerifyAlways = Ini.ReadString(kSection, "VerifyAlways", "0") == "1";
    }
    // UpdateUrlPart is the only key that must be set; an empty one ends the program without
    // throwing, so the catch in DataModuleCreate does not run for it.
    if (UpdateUrlPart.empty()) MissingConfiguration("UpdateUrlPart");
}

void TdmUpdate::MissingConfiguration(const std::string& key) {
    std::string detail;
    std::error_code ec;
    // An error from exists sets ec and gives false, so the file is then reported as missing.
    if (!std::filesystem::exists(platform::PathFromUtf8(Ini.FileName), ec)) {
        detail = "Die Datei " + Ini.FileName + " fehlt";
    } else {
        // An absent key gives the default, a present one never holds a line break.
        TIniSession session(Ini);
        const bool present = Ini.ReadString(kSection, key, "\n") != "\n";
        detail = "Der Schlüssel " + key + " im Abschnitt [" + kSection + "] der Datei " + Ini.FileName +
                 (present ? " ist leer" : " fehlt");
    }
    ui_.ShowMessageSync(std::string(kMissingConfigText) + "\r\n" + detail);
    ui_.Terminate();
}

// Copies the template, turning "%%" into "%" and the first "%s" into UpdateUrlPart:
// "/NOLK/%s/Update/" with UpdateUrlPart "x" gives "/NOLK/x/Update/". A template without "%s" comes
// back unchanged.
std::string TdmUpdate::FormatTemplate(const std::string& tmpl) const {
    std::string out;
    bool placed = false;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != '%') {
            out += tmpl[i];
            continue;
        }
        // A "%" at the very end reads '\0' and reaches the error branch, where the message shows
        // the lone "%".
        char next = i + 1 < tmpl.size() ? tmpl[i + 1] : '\0';
        if (next == '%') {
            out += '%';
        } else if (next == 's' && !placed) {
            out += UpdateUrlPart;
            placed = true;
        } else if (next == 's') {
            throw Error("Die Adressvorlage \"" + tmpl + "\" enthält \"%s\" mehr als einmal.");
        } else {
            // The whole character after "%", not half of its UTF-8 sequence.
            std::size_t end = i + 1;
            // When the byte after "%" does not decode, the message shows "%" and that one byte.
            if (end < tmpl.size() && text::NextCodePoint(tmpl, end) < 0) end = i + 2;
            std::string seq = tmpl.substr(i, end - i);
            throw Error("Die Adressvorlage \"" + tmpl + "\" enthält \"" + seq + "\"; erlaubt sind nur \"%s\" und \"%%\".");
        }
        // Steps over the character after "%" that was just handled.
        ++i;
    }
    return out;
}

std::string TdmUpdate::ManifestURL() const { return FormatTemplate(DefaultUpdateInfURL); }

std::string TdmUpdate::ManifestURL2() const { return FormatTemplate(DefaultUpdateInfURL2); }

// HistoryURL and SelfUpdateURL build on this primary base only, never on Base2.
std::string TdmUpdate::Base() const { return "https://" + FTPHost + FormatTemplate(FTPRootPath); }

std::string TdmUpdate::Base2() const { return "http://" + FTPHost2 + FormatTemplate(FTPRootPath2); }

std::string TdmUpdate::HistoryURL() const { return Base() + "History.rtf" + ".zip"; }

std::string TdmUpdate::SelfUpdateURL() const { return Base() + platform::UpdaterFileName() + ".zip"; }

}  // namespace kestrun
