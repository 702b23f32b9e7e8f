// history_test.cpp -- TdmUpdate::LoadHistory and kestrun-cli history against a local HTTPS server.
#include <gtest/gtest.h>

#include <sstream>

#include "http_fixture.h"
#include "platform/console_handover.h"
#include "platform/error.h"
#include "tools/dm_tools.h"
#include "tools/http_client.h"
#include "update/dm_update.h"
#include "zip_maker.h"

namespace kestrun::test {
namespace {

// The RTF text that the tests serve as the first archive entry and expect back unchanged, byte for
// byte.
const std::string kDocument = "{\\rtf1\\ansi Version 2: \\b neu\\b0 .}";
const std::string kHistoryPath = "/NOLK/demo/Update/History.rtf.zip";

class History : public ::testing::Test {
protected:
    void SetUp() override {
        // The CLI binary is copied into the client folder so that CommandLine can run it there,
        // with Kestrun.ini beside it in its working directory.
        fs::copy_file(KESTRUN_CLI_PATH, client / "kestrun-cli");
        // This default configuration points at the running server and the test CA. CommandLine
        // overwrites it for each case.
        WriteFile(client / "Kestrun.ini", "[Tovenhall]\r\nUpdateUrlPart=demo\r\nFTPHost=" + server.hostPort() +
                                              "\r\nCAFile=" + TestPki::Get().caFile + "\r\n");
    }
    // Each call replaces whatever the server returned before for the history path.
    void Serve(const std::string& bytes) { server.ServeBytes(kHistoryPath, bytes); }

    TempDir www, client;
    TestHttpServer server{TestHttpServer::Options{www.str(), true}};
};

TEST_F(History, DeliversTheFirstEntryOnly) {
    // Both entry methods must give the same result. The second entry, Other.rtf, must never be
    // appended to the output.
    for (bool deflate : {true, false}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        Serve(ZipBytes({{"History.rtf", kDocument, deflate}, {"Other.rtf", "{\\rtf1 second}"}}));
        std::ostringstream messages;
        platform::ConsoleHandover ui(messages);
        TdmTools tools;
        TdmUpdate update(tools, ui, client.str());
        std::ostringstream s;
        s << "prefix:";
        EXPECT_TRUE(update.LoadHistory(s));
        // The existing "prefix:" survives, so LoadHistory appends to the stream instead of
        // replacing its contents.
        EXPECT_EQ(s.str(), "prefix:" + kDocument);
        // The connection must be closed once the history has been read.
        EXPECT_FALSE(update.IdHTTP1->Connected());
        EXPECT_EQ(server.Requests().back(), kHistoryPath);
    }
}

TEST_F(History, MissingOrUnreadableHistories) {
    std::ostringstream messages;
    platform::ConsoleHandover ui(messages);
    TdmTools tools;
    TdmUpdate update(tools, ui, client.str());
    // Opening with ate puts the write position after "untouched". The equality checks that follow
    // therefore prove that a failed load writes nothing at all.
    std::ostringstream s("untouched", std::ios::ate);
    EXPECT_FALSE(update.LoadHistory(s));  // nothing served
    EXPECT_EQ(s.str(), "untouched");
    const std::string noEntries = "PK\x05\x06" + std::string(18, '\0');  // an archive without entries
    for (const std::string& body : {std::string("<html>not a zip</html>"), std::string(), noEntries}) {
        Serve(body);
        // A body that arrives but is no readable archive throws an Error, whereas a missing file
        // only returns false.
        EXPECT_THROW(update.LoadHistory(s), Error);
        EXPECT_EQ(s.str(), "untouched");
    }
    // Neither failure path shows anything through the UI, so errors reach the caller only as a
    // return value or an exception.
    EXPECT_TRUE(ui.shownMessages().empty());
}

TEST_F(History, CommandLine) {
    // A port nobody listens on any more.
    TestHttpServer gone{TestHttpServer::Options{www.str()}};
    const std::string closedHost = gone.hostPort();
    // Stopping the server after reading its port leaves an address that refuses connections. The
    // "closed port" case relies on this.
    gone.Stop();
    // This is the full URL that the error messages are expected to quote for the main server.
    const std::string address = server.url(kHistoryPath);
    struct Case {
        const char* label;
        std::optional<std::string> body;
        std::string host, caFile;  // "" keeps the server and the trusted CA
        int exitCode;
        std::string out;
        std::vector<std::string> errParts;
    };
    // Each errParts entry is checked on its own as a substring of stderr, so their order does not
    // matter.
    const std::vector<Case> cases = {
        {"served", ZipBytes({{"History.rtf", kDocument}}), "", "", 0, kDocument, {}},
        {"missing", std::nullopt, "", "", 1, "",
         {"no change history available", "Primärserver: HTTP/1.1 404 Not Found",
          "Primärserver: Die Adresse " + address + " kann nicht abgerufen werden: nicht gefunden (HTTP 404)"}},
        {"not a zip", std::string("plain text"), "", "", 1, "", {"kann nicht gelesen werden"}},
        // The two look alike no more: each names its cause.
        {"untrusted certificate", ZipBytes({{"History.rtf", kDocument}}), "", TestPki::Get().otherCaFile, 1, "",
         {"no change history available",
          "Primärserver: Die Adresse " + address + " kann nicht abgerufen werden: Zertifikat nicht vertrauenswürdig"}},
        {"closed port", ZipBytes({{"History.rtf", kDocument}}), closedHost, "", 1, "",
         {"no change history available", "Primärserver: Die Adresse https://" + closedHost + kHistoryPath +
                                              " kann nicht abgerufen werden: Verbindung abgelehnt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.body) {
            Serve(*c.body);
        } else {
            // A case with no body makes the server answer 404 for the history path.
            server.SetFault(kHistoryPath, "404");
        }
        // The file is rewritten for every case because the host and CA can differ. Empty fields
        // fall back to the live server and the trusted CA.
        WriteFile(client / "Kestrun.ini", "[Tovenhall]\r\nUpdateUrlPart=demo\r\nFTPHost=" +
                                              (c.host.empty() ? server.hostPort() : c.host) + "\r\nCAFile=" +
                                              (c.caFile.empty() ? TestPki::Get().caFile : c.caFile) + "\r\n");
        ProcessOptions opts;
        opts.cwd = client.str();
        ProcessResult r = RunProcess({(client / "kestrun-cli").string(), "history"}, opts);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        for (const std::string& part : c.errParts) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
        // Clearing the faults keeps a 404 from one case out of the cases that follow.
        server.ClearFaults();
    }
}

}  // namespace
}  // namespace kestrun::test
