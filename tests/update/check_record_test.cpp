// check_record_test.cpp -- an unchanged install is checked from what the last completed run
// recorded of each file, without reading it, and only while every recorded fact still holds.
//
// Whether a run read a file is seen through a falsified record: every recorded MD5 is replaced by
// one that no listed file has. A run that believes the record fetches the file; a run that reads
// the file finds it current and fetches nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "base/manifest.h"
#include "update_world.h"

namespace kestrun::test {
namespace {

// Files written before this long are trusted by the next run (a small margin over the record's
// window for timestamps of the same tick).
constexpr auto kSettle = std::chrono::milliseconds(2500);

std::vector<ShippedFile> Release() {
    std::vector<ShippedFile> files;
    for (const char* name : {"same.txt", "touched.txt", "chmod.txt", "copied.txt", "edited.txt", "grown.txt",
                             "future.txt", "sub/deep.bin"})
        files.push_back({name, std::string("Inhalt von ") + name + "\n" + Filler(3000, static_cast<unsigned>(files.size())),
                         true, false});
    return files;
}

std::vector<std::string> RecordLines(const UpdateWorld& w) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(w.client / kCheckRecordName));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// After the header (name, manifest digest, time of the last full check, number of lines): one
// line per manifest line, "-" for a file the record does not vouch for.
constexpr std::size_t kHeaderLines = 4;

std::size_t Known(const UpdateWorld& w) {
    const auto lines = RecordLines(w);
    return static_cast<std::size_t>(
        std::count_if(lines.begin() + kHeaderLines, lines.end(), [](const std::string& l) { return l != "-"; }));
}

std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The record with every recorded MD5 replaced by one no listed file has.
std::string Falsified(std::vector<std::string> lines) {
    for (std::size_t k = kHeaderLines; k < lines.size(); ++k)
        if (lines[k] != "-") lines[k].replace(lines[k].size() - 32, 32, std::string(32, '0'));
    return Join(lines);
}

std::vector<std::string> Fetched(const UpdateWorld& w) {
    std::vector<std::string> got = w.PackageRequests();
    std::sort(got.begin(), got.end());
    return got;
}

// An installed release whose files are recorded by a second run, all but "future.txt": its
// modification time lies ahead of the moment it was looked at (as after a clock step), so,
// like a file written within the same second, it is not trusted.
void InstallAndRecord(UpdateWorld& w, const std::vector<ShippedFile>& release) {
    w.Publish(release);
    ProcessResult r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    fs::last_write_time(w.client / "future.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
    std::this_thread::sleep_for(kSettle);
    w.ClearRequests();
    r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(w.PackageRequests().empty());
    ASSERT_EQ(RecordLines(w).size(), kHeaderLines + release.size());
    ASSERT_EQ(Known(w), release.size() - 1);
}

TEST(CheckRecord, AFileIsTakenFromTheRecordOnlyWhileEveryFactHolds) {
    UpdateWorld w;
    const auto release = Release();
    InstallAndRecord(w, release);
    WriteFile(w.client / kCheckRecordName, Falsified(RecordLines(w)));

    auto mtime = [&](const char* f) { return fs::last_write_time(w.client / f); };
    // Modification time only.
    fs::last_write_time(w.client / "touched.txt", mtime("touched.txt") - std::chrono::hours(1));
    // Change time only: the permission bits (on Windows the read-only attribute), set back to
    // what they were.
    const auto perms = fs::status(w.client / "chmod.txt").permissions();
    fs::permissions(w.client / "chmod.txt", perms ^ (kOnWindows ? fs::perms::owner_write : fs::perms::others_read));
    fs::permissions(w.client / "chmod.txt", perms);
    // Identity: a copy with the same content and time put in its place.
    const auto copiedTime = mtime("copied.txt");
    fs::copy_file(w.client / "copied.txt", w.client / "copied.tmp");
    fs::last_write_time(w.client / "copied.tmp", copiedTime);
    fs::rename(w.client / "copied.tmp", w.client / "copied.txt");
    // Other content of the same size, its modification time put back: still found.
    const auto editedTime = mtime("edited.txt");
    std::string edited = ReadFile(w.client / "edited.txt");
    edited[0] = 'i';
    WriteFile(w.client / "edited.txt", edited);
    fs::last_write_time(w.client / "edited.txt", editedTime);
    WriteFile(w.client / "grown.txt", ReadFile(w.client / "grown.txt") + "mehr");

    w.ClearRequests();
    ProcessResult r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // "same.txt" and "sub/deep.bin" were believed, not read; every file with a fact changed was
    // read, and of those only the edited and the grown one differ.
    EXPECT_EQ(Fetched(w), (std::vector<std::string>{w.UrlPath("edited.txt.zip"), w.UrlPath("grown.txt.zip"),
                                                    w.UrlPath("same.txt.zip"), w.UrlPath("sub/deep.bin.zip")}));
    Tree tree = Snapshot(w.client);
    for (const auto& f : release) EXPECT_EQ(Md5Upper(tree[f.rel]), Md5Upper(f.content)) << f.rel;
}

// A record that cannot be trusted as a whole, or a check asked to read everything, reads every
// file: the falsified MD5s then fetch nothing.
TEST(CheckRecord, EveryFileIsReadWhenTheRecordCannotStandForThem) {
    UpdateWorld w;
    auto release = Release();
    InstallAndRecord(w, release);

    using Lines = std::vector<std::string>;
    auto weekOld = [](Lines lines) {
        const auto eightDaysAgo = std::chrono::system_clock::now() - std::chrono::hours(24 * 8);
        lines[2] = std::to_string(
            std::chrono::duration_cast<std::chrono::nanoseconds>(eightDaysAgo.time_since_epoch()).count());
        return Falsified(lines);
    };
    struct Case {
        const char* name;
        std::function<std::string(const Lines&)> record;  // "" removes it
        std::vector<std::string> args;
        std::vector<std::string> config;
        bool believed;
    };
    const std::vector<Case> cases{
        {"the record holds", Falsified, {}, {}, true},
        {"--verify", Falsified, {"--verify"}, {}, false},
        {"VerifyAlways=1", Falsified, {}, {"VerifyAlways=1"}, false},
        {"damaged", [](const Lines& l) { const auto f = Falsified(l); return f.substr(0, f.size() - 10); }, {}, {}, false},
        {"last full check over a week ago", weekOld, {}, {}, false},
        {"no record", [](const Lines&) { return std::string(); }, {}, {}, false},
    };
    // Files fetched by an earlier case are new: they settle and are recorded again first.
    auto recordAgain = [&] {
        std::this_thread::sleep_for(kSettle);
        ASSERT_EQ(w.Run({"update", "--no-start"}).exitCode, 0);
        ASSERT_EQ(Known(w), release.size() - 1);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recordAgain();
        const std::string record = c.record(RecordLines(w));
        if (record.empty()) fs::remove(w.client / kCheckRecordName);
        else WriteFile(w.client / kCheckRecordName, record);
        w.WriteConfig(c.config);
        w.ClearRequests();
        std::vector<std::string> args{"update", "--no-start"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = w.Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(w.PackageRequests().size(), c.believed ? release.size() - 1 : 0u);
    }
    w.WriteConfig();

    // A record of another manifest: the release gained a file, which alone is fetched.
    recordAgain();
    WriteFile(w.client / kCheckRecordName, Falsified(RecordLines(w)));
    release.push_back({"neu.txt", "neu\n", true, false});
    w.Publish(release);
    w.ClearRequests();
    ProcessResult r = w.Run({"update", "--no-start"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(w.PackageRequests(), std::vector<std::string>{w.UrlPath("neu.txt.zip")});
}

}  // namespace
}  // namespace kestrun::test
