// signed_update_test.cpp -- kestrun-cli update and self-update with "UpdatePublicKey" set, against
// the tests' HTTPS primary and HTTP secondary: what is installed, and what is refused.
#include <gtest/gtest.h>

#include <functional>

#include "base/manifest.h"
#include "base/update_signature.h"
#include "platform/os.h"
#include "publish/signing.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

constexpr auto npos = std::string::npos;

// Two signing keys, current and other, generated as PEM files under a temporary folder. Members
// are initialised in declaration order, so dir is constructed before either key is generated into
// a path beneath it.
struct Keys {
    Keys() : dir(), current(TSigningKey::Generate((dir / "current.pem").string())),
             other(TSigningKey::Generate((dir / "other.pem").string())) {}
    TempDir dir;
    std::shared_ptr<const TSigningKey> current, other;
};

const Keys& TestKeys() {
    // A function-local static, built on the first call and then shared by every test in this file.
    // The two keys are generated once per process, and every signature made with current matches
    // the PublicLine of that same key.
    static const Keys keys;
    return keys;
}

// The Base64 text of a key's public part, the form the tests write after UpdatePublicKey=.
std::string PublicLine(const TSigningKey& key) { return Base64Encode(key.PublicKey()); }

// The number in the updater's state file in the client folder.
std::string StoredSequence(const fs::path& client) {
    if (!fs::exists(client / kUpdateStateName)) return "<none>";
    const std::string text = ReadFile(client / kUpdateStateName);
    auto at = text.find("UpdateSequence=");
    if (at == npos) return "<none>";
    // The value runs from just past the 15 characters of "UpdateSequence=" to the next CR or LF.
    // Example: "UpdateSequence=1000\r\n" gives at 0 and end 19, so substr(15, 4) returns "1000".
    // With no line end, end is npos and substr returns the rest of the text.
    auto end = text.find_first_of("\r\n", at);
    return text.substr(at + 15, end - at - 15);
}

// A release of two files; the client holds an old copy of the first.
struct SignedWorld {
    // Publishes both files, signs the published manifest with the current key under sequence 1000,
    // gives the client an outdated a.txt while b.bin is absent, and writes the configuration
    // naming keyList. SignServed reads w.manifest, so it must follow Publish. A case that wants
    // another key or number calls SignServed again, which overwrites the signature file.
    explicit SignedWorld(const std::string& keyList = PublicLine(*TestKeys().current)) {
        w.Publish(files);
        SignServed(*TestKeys().current, 1000);
        WriteFile(w.client / "a.txt", "alt a");
        w.WriteConfig({"UpdatePublicKey=" + keyList});
    }
    void SignServed(const TSigningKey& key, std::uint64_t sequence) {
        // The signature file sits next to the manifest in the served root and covers the
        // manifest's current bytes with the given sequence number. A republished manifest
        // therefore needs a new signature.
        WriteFile(w.ServerRoot() / kSignatureFileName, key.SignatureFileFor(w.manifest, sequence));
    }
    UpdateWorld w;
    std::vector<ShippedFile> files{{"a.txt", "neu a\r\n", true, false}, {"b.bin", std::string(3000, 'b'), false, false}};
};

std::string Tampered(std::string bytes) {
    // Flips the lowest bit of the middle byte and keeps the length: for a 10-byte manifest, byte 5
    // changes. A size check alone would pass, so only a digest or signature check catches it.
    bytes[bytes.size() / 2] ^= 1;
    return bytes;
}

TEST(SignedUpdate, InstalledOnlyWhatASignatureVouchesFor) {
    struct Case {
        const char* name;
        std::function<void(SignedWorld&)> arrange;
        int exitCode;
        const char* reason;  // part of the message; for a success, part of the progress output
    };
    // The URL path under which the servers serve the manifest. ServeBytes on it makes one server
    // answer with other bytes, while the files in the served root stay as published.
    const std::string manifestPath = "/NOLK/demo/Update/Update.inf";
    const std::vector<Case> cases = {
        {"correctly signed: installed, its sequence number stored", [](SignedWorld&) {}, 0, ""},
        {"no key configured, no signature: as before",
         [](SignedWorld& s) {
             // With no arguments, the configuration names no key, and the signature file is
             // removed too, so an unsigned release must still install.
             s.w.WriteConfig();
             fs::remove(s.w.ServerRoot() / kSignatureFileName);
         },
         0, ""},
        {"secondary's manifest changed by one byte",
         [&](SignedWorld& s) {
             // With the primary stopped, the secondary is the only source. Its manifest differs by
             // one bit from the one the signature covers, so the digest check fails.
             s.w.primary->Stop();
             s.w.secondary->ServeBytes(manifestPath, Tampered(s.w.manifest));
         },
         1, "SHA-256"},
        {"signature from another key",
         [](SignedWorld& s) {
             s.w.primary->Stop();
             // The same manifest and number, signed by a key that is not in the configured list.
             s.SignServed(*TestKeys().other, 1000);
         },
         1, "nicht in UpdatePublicKey"},
        {"another key's signature under the configured key's id",
         [](SignedWorld& s) {
             s.w.primary->Stop();
             // A valid signature by other, relabelled with current's fingerprint. The key lookup
             // succeeds, so the refusal must come from checking the signature bytes against
             // current's public key.
             auto sig = ReadSignatureFile(TestKeys().other->SignatureFileFor(s.w.manifest, 1000));
             sig.keyId = KeyFingerprint(TestKeys().current->PublicKey());
             WriteFile(s.w.ServerRoot() / kSignatureFileName, WriteSignatureFile(sig));
         },
         1, "Die Signatur ist ungültig"},
        {"signature file missing",
         [](SignedWorld& s) {
             s.w.primary->Stop();
             // The signature file is gone, so its request gets a 404, and with a key configured
             // that is a refusal.
             fs::remove(s.w.ServerRoot() / kSignatureFileName);
         },
         1, "404"},
        {"signature file in a bad format",
         [](SignedWorld& s) {
             s.w.primary->Stop();
             // A short text the parser refuses, so the failure comes from reading the file and not
             // from verification.
             WriteFile(s.w.ServerRoot() / kSignatureFileName, "KESTRUN-SIG 2\nsequence 1\n");
         },
         1, "kein gültiges Format"},
        {"primary's forgery: the correctly signed secondary takes over",
         [&](SignedWorld& s) { s.w.primary->ServeBytes(manifestPath, Tampered(s.w.manifest)); }, 0,
         "S2: Download und Update 2 von 2"},
        {"old and new key configured, signed by the old one",
         [](SignedWorld& s) {
             // Two keys separated by a comma and a space, with the signing key second: any listed
             // key may vouch.
             s.w.WriteConfig({"UpdatePublicKey=" + PublicLine(*TestKeys().other) + ", " +
                              PublicLine(*TestKeys().current)});
         },
         0, ""},
        {"old and new key configured, signed by the new one",
         [](SignedWorld& s) {
             // A comma with no space, and the signature remade with the second listed key, so both
             // separators and either position are accepted.
             s.w.WriteConfig({"UpdatePublicKey=" + PublicLine(*TestKeys().current) + "," +
                              PublicLine(*TestKeys().other)});
             s.SignServed(*TestKeys().other, 1000);
         },
         0, ""},
        {"a configured key that is no key: refused, not ignored",
         [](SignedWorld& s) { s.w.WriteConfig({"UpdatePublicKey=kein-Schluessel"}); }, 1,
         "ist kein öffentlicher Ed25519-Schlüssel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedWorld s;
        c.arrange(s);
        // The snapshot and ClearRequests come after arrange. Files that arrange writes into the
        // client folder are part of the starting state, and only the run's own requests are
        // counted.
        const Tree before = Snapshot(s.w.client);
        s.w.ClearRequests();
        auto r = s.w.Run({"update", "--no-start"});
        ASSERT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(r.err, "Das Update ist beendet.\n");
            // An empty reason is found at position 0, so this check only matters for the row that
            // expects the S2 progress line.
            EXPECT_NE(r.out.find(c.reason), npos) << r.out;
            for (const auto& f : s.files) EXPECT_EQ(ReadFile(s.w.client / U8(f.rel)), f.content) << f.rel;
            continue;
        }
        EXPECT_NE(r.err.find(c.reason), npos) << r.err;
        EXPECT_NE(r.err.find("wird nicht angenommen"), npos) << r.err;
        EXPECT_EQ(r.err.find("Das Update ist beendet."), npos);
        // Every refusal must come before the first package request and leave the tree equal to the
        // snapshot: no file, manifest or sequence number written.
        EXPECT_TRUE(s.w.PackageRequests().empty());
        EXPECT_TRUE(Snapshot(s.w.client) == before) << "nothing installed, nothing recorded";
    }
}

TEST(SignedUpdate, StoresTheSequenceAndRefusesAnOlderPublicationReplayed) {
    SignedWorld s;
    const std::string oldManifest = s.w.manifest;
    const std::string oldSignature = ReadFile(s.w.ServerRoot() / kSignatureFileName);
    // The first run installs the release signed with 1000 and stores that number in the state
    // file.
    auto r = s.w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StoredSequence(s.w.client), "1000");
    const std::string config = ReadFile(s.w.client / "Kestrun.ini");
    // The number goes to the state file and not into Kestrun.ini, whose first lines are still the
    // section header and UpdateUrlPart.
    EXPECT_EQ(config.find("[Tovenhall]\r\nUpdateUrlPart=demo\r\n"), 0u) << "the other lines stay: " << config;

    // A newer publication: installed, the number moves up.
    s.files[1].content = std::string(3000, 'B');
    // b.bin changes, so the new manifest gets a new signature with the higher number 2000.
    s.w.Publish(s.files);
    s.SignServed(*TestKeys().current, 2000);
    r = s.w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StoredSequence(s.w.client), "2000");
    const Tree installed = Snapshot(s.w.client);

    // The older one, validly signed, served again by both servers: refused as a rollback.
    WriteFile(s.w.ServerRoot() / "Update.inf", oldManifest);
    WriteFile(s.w.ServerRoot() / kSignatureFileName, oldSignature);
    WritePackage(s.w.ServerRoot() / "b.bin.zip", "b.bin", std::string(3000, 'b'), false, false);
    s.w.ClearRequests();
    r = s.w.Run({"update", "--no-start"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Folgenummer 1000 < 2000"), npos) << r.err;
    EXPECT_NE(r.err.find("Rückschritt"), npos) << r.err;
    EXPECT_TRUE(s.w.PackageRequests().empty());
    EXPECT_TRUE(Snapshot(s.w.client) == installed) << "nothing changed";

    // `config` shows the key's id and the stored number.
    r = s.w.Run({"config"});
    EXPECT_NE(r.out.find("UpdatePublicKeyId=" + KeyFingerprint(TestKeys().current->PublicKey()) + "\n"), npos) << r.out;
    EXPECT_NE(r.out.find("UpdateSequence=2000\n"), npos) << r.out;
}

// Every client folder holds "Kestrun.ini", so releases ship it. Installing it must neither reset
// the protection against replayed publications nor make the next run fetch it again.
TEST(SignedUpdate, AReleaseShippingKestrunIniKeepsRollbackProtection) {
    SignedWorld s;
    // The client's own configuration as the publisher ships it (without any sequence number).
    s.w.WriteConfig({"UpdatePublicKey=" + PublicLine(*TestKeys().current)});
    const std::string shippedConfig = ReadFile(s.w.client / "Kestrun.ini");
    // Appended after b.bin, so files[1] below is still b.bin.
    s.files.push_back({"Kestrun.ini", shippedConfig, true, false});
    s.files[1].content = std::string(3000, 'B');
    s.w.Publish(s.files);
    s.SignServed(*TestKeys().current, 2000);
    // An earlier version kept the number in "Kestrun.ini": it is taken over.
    s.w.WriteConfig({"UpdatePublicKey=" + PublicLine(*TestKeys().current), "UpdateSequence=1500"});

    auto r = s.w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(s.w.client / "Kestrun.ini"), shippedConfig) << "installed like any file";
    EXPECT_EQ(StoredSequence(s.w.client), "2000");

    s.w.ClearRequests();
    r = s.w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The installed Kestrun.ini matches the manifest and the number lives in the state file, so a
    // second run finds nothing to fetch.
    EXPECT_EQ(r.out.find("Download und Update"), npos) << "a second run fetches nothing: " << r.out;
    EXPECT_TRUE(s.w.PackageRequests().empty());

    // The publication before it, validly signed, replayed by both servers: refused.
    const Tree installed = Snapshot(s.w.client);
    s.files[1].content = std::string(3000, 'b');
    s.w.Publish(s.files);
    s.SignServed(*TestKeys().current, 1000);
    s.w.ClearRequests();
    r = s.w.Run({"update", "--no-start"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Folgenummer 1000 < 2000"), npos) << r.err;
    EXPECT_TRUE(s.w.PackageRequests().empty());
    EXPECT_TRUE(Snapshot(s.w.client) == installed) << "nothing changed";

    // A number taken over from "Kestrun.ini" refuses what is older than it, too.
    SignedWorld fresh;
    // The fresh world serves the release signed with 1000. The only higher number is the 1500 in
    // Kestrun.ini, and it alone causes the refusal.
    fresh.w.WriteConfig({"UpdatePublicKey=" + PublicLine(*TestKeys().current), "UpdateSequence=1500"});
    r = fresh.w.Run({"update", "--no-start"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Folgenummer 1000 < 1500"), npos) << r.err;
}

// The updater as built, an outdated copy of it, and its line in a manifest.
struct Updater {
    Updater() : cli(ReadFile(KESTRUN_CLI_PATH)), name(platform::UpdaterFileName()), outdated(cli) {
        const std::string version = std::string("FileVersion") + '\0' + "1.4.4.0";
        outdated.replace(outdated.find(version), version.size(), std::string("FileVersion") + '\0' + "1.4.3.0");
        // The manifest line for the built updater: a backslash and the file name, the uppercase
        // MD5 and the size, separated by semicolons.
        ownLine = "\\" + name + ";" + Md5Upper(cli) + ";" + std::to_string(cli.size());
    }
    std::string cli, name, outdated, ownLine;
};

struct Served {
    std::vector<std::string> lines;  // the manifest
    // Whether a signature by the current key, with sequence 5, is served for the manifest.
    bool sign;
    std::string package;  // what the updater's archive holds
    std::string reason;   // "" when replaced
};

// A self-update takes seconds: each row is a test case of its own, so that CTest runs them side by side.
struct SignedSelfUpdateCase {
    const char* name;
    std::function<Served(const Updater& u)> served;
};

// Lets GoogleTest print a parameter by its name in failure messages.
void PrintTo(const SignedSelfUpdateCase& c, std::ostream* os) { *os << c.name; }

class SignedSelfUpdate : public ::testing::TestWithParam<SignedSelfUpdateCase> {};

// The updater's own file must be the one the signed manifest lists.
TEST_P(SignedSelfUpdate, SelfUpdateNeedsTheUpdatersLineInAVerifiedManifest) {
    const Updater u;
    const Served c = GetParam().served(u);
    UpdateWorld w;
    w.ServeManifest(c.lines);
    if (c.sign)
        WriteFile(w.ServerRoot() / kSignatureFileName, TestKeys().current->SignatureFileFor(w.manifest, 5));
    WritePackage(w.ServerRoot() / (u.name + ".zip"), u.name, c.package, true, true);
    w.WriteConfig({"UpdatePublicKey=" + PublicLine(*TestKeys().current)});
    WriteFile(w.client / u.name, u.outdated);
    auto r = w.Run({"self-update"});
    const bool replaced = c.reason.empty();
    EXPECT_EQ(r.exitCode, replaced ? 0 : 1) << r.err;
    EXPECT_TRUE(ReadFile(w.client / u.name) == (replaced ? u.cli : u.outdated));
    if (!replaced) {
        EXPECT_NE(r.err.find(c.reason), npos) << r.err;
    }
    const bool announced = r.err.find("ist veraltet und wird nun aktualisiert") != npos;
    // Only a signed manifest whose last line is the updater's own line vouches for the file. With
    // it the announcement must appear, and without it the announcement must not.
    const bool verified = c.sign && c.lines.back() == u.ownLine;
    EXPECT_EQ(announced, verified) << "nothing is announced before the manifest vouches for a file: " << r.err;
}

// Each row becomes its own test named after the row, so the names are plain identifiers. A refused
// row expects its reason in stderr and the outdated copy left in place.
INSTANTIATE_TEST_SUITE_P(
    SignedUpdate, SignedSelfUpdate,
    ::testing::Values(
        SignedSelfUpdateCase{"ListedSignedMatching",
                             [](const Updater& u) {
                                 // Another file is listed before the updater's line and everything
                                 // matches, so the outdated copy is replaced by the built binary.
                                 return Served{{"\\a.txt;" + Md5Upper("a") + ";1", u.ownLine}, true, u.cli, ""};
                             }},
        SignedSelfUpdateCase{"SignedManifestWithoutTheUpdatersLine",
                             [](const Updater& u) {
                                 return Served{{"\\a.txt;" + Md5Upper("a") + ";1"}, true, u.cli, "keine Zeile"};
                             }},
        SignedSelfUpdateCase{"ListedButNotSigned",
                             [](const Updater& u) { return Served{{u.ownLine}, false, u.cli, "Update.inf.sig"}; }},
        SignedSelfUpdateCase{"ListedAndSignedTheArchiveHoldsAnotherFile",
                             [](const Updater& u) { return Served{{u.ownLine}, true, u.outdated, u.name}; }}),
    [](const ::testing::TestParamInfo<SignedSelfUpdateCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace kestrun::test
