// signing_test.cpp -- kestrun-publish --generate-key, the signature file format, and signatures
// checked by the openssl command-line tool rather than by our own code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/update_signature.h"
#include "cli/kestrun_publish.h"
#include "platform/error.h"
#include "test_support.h"
#include "publish/signing.h"

namespace kestrun::test {
namespace {

constexpr auto npos = std::string::npos;

TEST(SigningKey, GeneratedPrivateOnlyNeverOverwrittenAndAgreesWithOpenssl) {
    TempDir dir;
    const std::string key = (dir / "k.pem").string();
    const mode_t old = ::umask(0);  // the file is 0600 whatever the umask allows
    std::ostringstream out, err;
    const int status = publish::Run({"--generate-key", key}, out, err);
    ::umask(old);
    ASSERT_EQ(status, 0) << err.str();
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    if (!kOnWindows) {  // Windows has no mode bits
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    const std::string pem = ReadFile(key);

    // The printed line is the key's public half, as openssl derives it from the file.
    ASSERT_EQ(out.str().size(), 45u) << out.str();
    const std::string publicKey = Base64Decode(out.str().substr(0, 44));
    const std::string der = (dir / "pub.der").string();
    auto r = RunProcess({"/usr/bin/openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", der});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string derBytes = ReadFile(der);
    EXPECT_TRUE(derBytes.substr(derBytes.size() - 32) == publicKey);

    // A second run, or one onto a link, leaves the existing file as it was.
    std::ostringstream out2, err2;
    EXPECT_EQ(publish::Run({"--generate-key", key}, out2, err2), 1);
    EXPECT_NE(err2.str().find("wird nicht überschrieben"), npos) << err2.str();
    EXPECT_EQ(out2.str(), "");
    EXPECT_TRUE(ReadFile(key) == pem);
    if (!kOnWindows) {  // no symbolic links to make there
        fs::create_symlink(dir / "target.pem", dir / "link.pem");
        EXPECT_EQ(publish::Run({"--generate-key", (dir / "link.pem").string()}, out2, err2), 1);
        EXPECT_FALSE(fs::exists(dir / "target.pem"));
    }

    // A signature file made with the key verifies with openssl over the documented message.
    const auto signer = TSigningKey::Load(key);
    const std::string manifest = "\\a.txt;0CC175B9C0F1B6A831C399E269772661;1\r\n";
    const auto sig = ReadSignatureFile(signer->SignatureFileFor(manifest, 1765600000));
    EXPECT_EQ(sig.sequence, 1765600000u);
    EXPECT_EQ(sig.keyId, KeyFingerprint(publicKey));
    WriteFile(dir / "msg", SignedMessage(sig.sequence, sig.digest));
    WriteFile(dir / "sig", sig.signature);
    r = RunProcess({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", der, "-rawin",
                    "-in", (dir / "msg").string(), "-sigfile", (dir / "sig").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    WriteFile(dir / "m", manifest);
    r = RunProcess({"/usr/bin/openssl", "dgst", "-sha256", "-r", (dir / "m").string()});
    EXPECT_EQ(r.out.substr(0, 64), HexLower(sig.digest));
}

TEST(SignatureFile, ReaderAcceptsOnlyTheFormat) {
    const std::string digest = std::string(64, 'a');
    const std::string signature = Base64Encode(std::string(64, '\x5a'));
    auto file = [&](const std::string& header, const std::string& seq, const std::string& sha,
                    const std::string& sig, const std::string& eol = "\n") {
        return header + eol + "sequence " + seq + eol + "sha256 " + sha + eol + "key 0123456789abcdef" + eol +
               "signature " + sig + eol;
    };
    EXPECT_EQ(ReadSignatureFile(file("KESTRUN-SIG 1", "42", digest, signature)).sequence, 42u);
    EXPECT_EQ(ReadSignatureFile(file("KESTRUN-SIG 1", "18446744073709551615", digest, signature, "\r\n")).sequence,
              18446744073709551615u);
    const std::string good = file("KESTRUN-SIG 1", "42", digest, signature);
    EXPECT_EQ(ReadSignatureFile(good.substr(0, good.size() - 1)).sequence, 42u) << "last line without its break";

    const std::vector<std::pair<std::string, std::string>> refused{
        {file("KESTRUN-SIG 2", "42", digest, signature), "KESTRUN-SIG 1"},
        {file("KESTRUN-SIG 1", "042", digest, signature), "führende"},
        {file("KESTRUN-SIG 1", "-1", digest, signature), "Dezimalzahl"},
        {file("KESTRUN-SIG 1", "18446744073709551616", digest, signature), "zu groß"},
        {file("KESTRUN-SIG 1", "42", std::string(64, 'A'), signature), "0-9 und a-f"},
        {file("KESTRUN-SIG 1", "42", digest + "aa", signature), "64 Hexadezimalziffern"},
        {file("KESTRUN-SIG 1", "42", digest, signature.substr(4)), "64 Bytes"},
        {file("KESTRUN-SIG 1", "42", digest, signature.substr(0, 84) + "=="), "Base64"},
        {file("KESTRUN-SIG 1", "42", digest, " " + signature), "Base64"},
        {good + "\n", "genau 5 Zeilen"},
        {good + "extra 1\n", "genau 5 Zeilen"},
        {"", "KESTRUN-SIG 1"},
        {good + std::string(1100, '#'), "länger als"},
    };
    for (const auto& [text, reason] : refused) {
        SCOPED_TRACE(text);
        try {
            ReadSignatureFile(text);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace kestrun::test
