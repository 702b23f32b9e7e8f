// resume_test.cpp -- a package whose transfer was interrupted (a dropped connection, Ctrl+C, a
// kill) is continued by the next run with a range request, and only when the server still vouches
// for the bytes kept; kestrun-cli update as a real process against the test server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tools/partial_body.h"
#include "tools/transfer_caps.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

constexpr auto npos = std::string::npos;

// Every hidden temporary file of the updater below a folder.
std::vector<std::string> TempFiles(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().rfind(".kestrun-", 0) == 0 &&
            e.path().filename().string().find(".state") == npos)
            out.push_back(e.path().string());
    return out;
}

// The body bytes a partial file holds (after its header line), -1 when there is none.
long long KeptBytes(const fs::path& partial) {
    std::error_code ec;
    if (!fs::exists(partial, ec)) return -1;
    const std::string kept = ReadFile(partial);
    const auto header = kept.find('\n');
    return header == npos ? -1 : static_cast<long long>(kept.size() - header - 1);
}

// A release of a small file and a 2 MB one; the client holds old copies of both.
class ResumeWorld {
public:
    ResumeWorld() {
        w.Publish(files);
        WriteFile(w.client / "a.txt", "alt a");
        WriteFile(w.client / "big.bin", "alt big");
    }
    std::string Package() const { return w.UrlPath("big.bin.zip"); }
    long long PackageSize() const { return static_cast<long long>(fs::file_size(w.ServerRoot() / "big.bin.zip")); }
    fs::path Partial() const { return TPartialBody::PathFor((w.client / "big.bin").string()); }
    // The requests for the big package since the last ClearRequests.
    std::vector<ReceivedRequest> PackageRequests() const {
        std::vector<ReceivedRequest> out;
        for (const auto& r : w.primary->RequestLog())
            if (r.path == Package()) out.push_back(r);
        return out;
    }

    UpdateWorld w;
    std::vector<ShippedFile> files{
        {"a.txt", "neu a\r\n", true, false},
        {"big.bin", Filler(2000000, 7), false, false},
    };
};

// The first run loses its connection part way through the big package.
void CutFirstRun(ResumeWorld& rw) {
    rw.w.primary->SetFault(rw.Package(), "cut");
    auto r = rw.w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Verbindung während der Übertragung abgebrochen"), npos) << r.err;
    // The installed copy stays old; the body that came is kept, within the package's bound.
    EXPECT_EQ(ReadFile(rw.w.client / "big.bin"), "alt big");
    EXPECT_GT(KeptBytes(rw.Partial()), 0);
    EXPECT_LE(KeptBytes(rw.Partial()), PackageCap(2000000));
    rw.w.primary->ClearFaults();
    rw.w.ClearRequests();
}

struct ResumeCase {
    const char* name;
    std::function<void(ResumeWorld&)> between;  // what changes before the second run
    // The first request of the second run for the package: with Range and If-Range?
    bool asksForTheRest;
    // The statuses of the server's replies for the package, in order.
    std::vector<int> replies;
};

TEST(Resume, TheNextRunAsksForTheRestOnlyWhileTheServerVouchesForIt) {
    const std::vector<ResumeCase> cases = {
        {"continues", [](ResumeWorld&) {}, true, {206}},
        {"server ignores ranges", [](ResumeWorld& rw) { rw.w.primary->SetFault(rw.Package(), "norange"); }, true,
         {200}},
        {"validator changed", [](ResumeWorld& rw) { rw.w.primary->SetFault(rw.Package(), "newetag"); }, true,
         {200}},
        // A 206 for other bytes than the missing ones is refused; the package is asked for whole.
        {"range answered with other bytes", [](ResumeWorld& rw) { rw.w.primary->SetFault(rw.Package(), "badrange"); },
         true, {206, 200}},
        // Another release of the file: the kept bytes are of no use and nothing is asked of them.
        {"release changed",
         [](ResumeWorld& rw) {
             rw.files[1].content = Filler(2000000, 8);
             rw.w.Publish(rw.files);
         },
         false, {200}},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResumeWorld rw;
        CutFirstRun(rw);
        if (HasFatalFailure()) return;
        const long long kept = KeptBytes(rw.Partial());
        c.between(rw);
        rw.w.ClearRequests();

        auto r = rw.w.Run({"update", "--no-start"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // Checked as a whole before it was installed.
        EXPECT_EQ(ReadFile(rw.w.client / "big.bin"), rw.files[1].content);
        EXPECT_EQ(ReadFile(rw.w.client / "a.txt"), rw.files[0].content);
        EXPECT_EQ(TempFiles(rw.w.client), std::vector<std::string>{});

        const auto requests = rw.PackageRequests();
        ASSERT_EQ(requests.size(), c.replies.size());
        const auto& first = requests.front().headers;
        EXPECT_EQ(first.count("range") ? first.at("range") : "", c.asksForTheRest ? "bytes=" + std::to_string(kept) + "-" : "");
        EXPECT_EQ(first.count("if-range") > 0, c.asksForTheRest);
        for (std::size_t k = 1; k < requests.size(); ++k) EXPECT_EQ(requests[k].headers.count("range"), 0u);

        // What the last reply carried: the rest only, or the whole package again.
        std::vector<int> replies;
        long long sent = 0;
        for (const auto& s : rw.w.primary->Sent()) {
            if (s.path != rw.Package()) continue;
            replies.push_back(s.status);
            sent = s.bytes;
        }
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(sent, c.replies.back() == 206 ? rw.PackageSize() - kept : rw.PackageSize());
    }
}

// A run ended by Ctrl+C (a clean cancel) or killed outright keeps what came; the next continues it.
TEST(Resume, AnInterruptedRunIsContinued) {
    for (int sig : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGKILL");
        if (sig == SIGINT && kOnWindows) continue;  // no signal to send there: the test ends it as SIGKILL does
        ResumeWorld rw;
        rw.w.primary->SetFault(rw.Package(), "throttle");
        {
            ProcessOptions opts = rw.w.Options();
            BackgroundProcess run({(rw.w.client / "kestrun-cli").string(), "update", "--no-start"}, opts);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (KeptBytes(rw.Partial()) < 40000 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_GE(KeptBytes(rw.Partial()), 40000) << "the package never began";
            run.Kill(sig);
            run.Wait();
        }
        EXPECT_EQ(ReadFile(rw.w.client / "big.bin"), "alt big");
        const long long kept = KeptBytes(rw.Partial());
        EXPECT_GE(kept, 40000);
        rw.w.primary->ClearFaults();
        rw.w.ClearRequests();

        auto r = rw.w.Run({"update", "--no-start"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(ReadFile(rw.w.client / "big.bin"), rw.files[1].content);
        EXPECT_EQ(TempFiles(rw.w.client), std::vector<std::string>{});
        const auto requests = rw.PackageRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].headers.count("range") ? requests[0].headers.at("range") : "",
                  "bytes=" + std::to_string(kept) + "-");
    }
}

// A kept body whose file the next run does not fetch (it became current) goes with that run.
TEST(Resume, AKeptBodyNoRunContinuesIsRemoved) {
    ResumeWorld rw;
    CutFirstRun(rw);
    WriteFile(rw.w.client / "big.bin", rw.files[1].content);

    auto r = rw.w.Run({"update", "--no-start"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(rw.PackageRequests().size(), 0u);
    EXPECT_EQ(TempFiles(rw.w.client), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrun::test
