// zip_extract_test.cpp -- the unpacking layer against hostile, damaged and ordinary archives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/error.h"
#include "tools/zip_extract.h"
#include "zip_maker.h"

namespace kestrun::test {
namespace {

// Drives ExtractArchive with archives built by WriteZip or ZipBytes inside a fresh TempDir, then
// inspects the target folder with ListFolder and ReadFile. Each test loops over a table of cases
// under SCOPED_TRACE, so a failing row names itself while the other rows still run. Most tests put
// an old file in the folder first; a refused archive must leave exactly that file, with its old
// content, and nothing beside it. ExtractOptions carries the optional checks: a target name with
// an expected MD5 and size, a total size cap, a cancel poll and a hook called before a file is
// replaced.
struct ExtractCase {
    const char* label;
    std::vector<ZipEntrySpec> entries;
    std::vector<std::pair<std::string, std::string>> files;  // what the folder holds afterwards
};

TEST(ExtractArchive, WritesEachFileEntryUnderItsBareNameInsideTheFolder) {
    // Every entry is written under its bare name, which is the name after its last slash or
    // backslash. So "../x", "..\\..\\y" and "/abs/z" land as x, y and z inside base. Names ending
    // in a separator are folders and produce no file. When two entries reduce to "same.txt", the
    // later entry's content is the one that stays. The 70000-byte deflated entry sits next to a
    // stored one.
    const std::vector<ExtractCase> cases = {
        {"stored and deflated", {{"a.txt", "alpha", false}, {"b.bin", std::string(70000, 'b'), true}},
         {{"a.txt", "alpha"}, {"b.bin", std::string(70000, 'b')}}},
        {"subfolders dropped", {{"sub/deeper/x.dll", "x"}, {"win\\path\\y.dll", "y"}}, {{"x.dll", "x"}, {"y.dll", "y"}}},
        {"climbing names stay inside", {{"../x", "1"}, {"..\\..\\y", "2"}, {"/abs/z", "3"}},
         {{"x", "1"}, {"y", "2"}, {"z", "3"}}},
        {"folder entries skipped", {{"dir/", ""}, {"win\\", ""}, {"dir/f", "f"}}, {{"f", "f"}}},
        {"later entry of the same bare name wins", {{"one/same.txt", "first"}, {"two/same.txt", "second"}},
         {{"same.txt", "second"}}},
        {"empty entry", {{"empty.txt", ""}}, {{"empty.txt", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new TempDir for each case keeps one row's files out of the next row's folder listing.
        TempDir outer;
        fs::create_directories(outer / "base");
        WriteZip(outer / "in.zip", c.entries);
        ExtractArchive((outer / "in.zip").string(), (outer / "base").string());
        std::vector<std::string> expectedNames;
        for (const auto& [name, data] : c.files) {
            expectedNames.push_back(name);
            EXPECT_EQ(ReadFile(outer / "base" / name), data) << name;
        }
        // ListFolder returns sorted names, so the expected list is sorted before the two are
        // compared.
        std::sort(expectedNames.begin(), expectedNames.end());
        EXPECT_EQ(ListFolder(outer / "base"), expectedNames);
        // Checking the outer folder proves that nothing was written beside base, as a climbing
        // name such as "../x" would do if it escaped.
        EXPECT_EQ(ListFolder(outer.path()), (std::vector<std::string>{"base", "in.zip"}));
    }
}

TEST(ExtractArchive, RefusesEmptyAndDotNamesBeforeWritingAnything) {
    // Each of these names reduces to an empty or dot bare name. For example, "a/.." leaves ".."
    // and "a\\." leaves ".".
    for (const char* bad : {"", ".", "..", "a/..", "a\\."}) {
        SCOPED_TRACE(bad);
        TempDir dir;
        WriteFile(dir / "base" / "keep.txt", "old");
        // The good entry comes first, so the bad name has to be refused in a pass over all names
        // before any entry is written. Otherwise keep.txt would already read "new".
        WriteZip(dir / "in.zip", {{"keep.txt", "new"}, {bad, "evil"}});
        try {
            ExtractArchive((dir / "in.zip").string(), (dir / "base").string());
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            // The error message has to quote the offending name.
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
        EXPECT_EQ(ListFolder(dir / "base"), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(ReadFile(dir / "base" / "keep.txt"), "old");
    }
}

// Recorded modes as the user's own programs would create them: through the umask, never with
// setuid, setgid or sticky bits.
TEST(ExtractArchive, AppliesRecordedModesThroughTheUmask) {
#ifdef _WIN32
    KESTRUN_LINUX_ONLY("modes and the umask");
#else
    struct Case {
        std::optional<unsigned> recorded;  // none: a DOS writer recorded no mode
        mode_t umask;
        unsigned expected;
    };
    // Expected modes keep the recorded permission bits, drop setuid, setgid and sticky, and then
    // apply the umask. For example, 0777 under 022 gives 0755, 04755 loses setuid and gives 0755,
    // and 01777 under umask 0 gives 0777. A DOS entry with no mode comes out as 0640 under 027.
    const std::vector<Case> cases = {
        {0755, 022, 0755}, {0640, 022, 0640}, {0777, 022, 0755}, {0666, 002, 0664}, {0777, 077, 0700},
        {04755, 022, 0755}, {02775, 002, 0775}, {01777, 0, 0777}, {std::nullopt, 027, 0640},
    };
    // The umask is process-wide. It is held at 022 outside the extraction so that TempDir and
    // WriteZip create their files under a known mask, and the previous mask is put back after the
    // loop.
    const mode_t saved = umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "recorded " << c.recorded.value_or(0) << ", umask " << c.umask);
        TempDir dir;
        fs::create_directories(dir / "base");
        WriteZip(dir / "in.zip", {{"f", "data", true, c.recorded}});
        // Only ExtractArchive runs under the case's umask, and 022 is set again right after it.
        umask(c.umask);
        ExtractArchive((dir / "in.zip").string(), (dir / "base").string());
        umask(022);
        struct stat st {};
        ASSERT_EQ(stat((dir / "base" / "f").c_str(), &st), 0);
        // Masking with 07777 drops the file type bits but keeps the special bits, so a setuid bit
        // left over would make the comparison fail.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
    umask(saved);
#endif
}

// Links (even one whose text is exactly what the manifest expects) and other special entries
// are refused before anything is written.
TEST(ExtractArchive, RefusesLinksAndSpecialEntries) {
    // In the checked case, the link's stored text is also the manifest's content, so its bytes
    // match the expected MD5 and size exactly.
    const std::string text = "prog.exe";
    struct Case {
        const char* label;
        std::vector<ZipEntrySpec> entries;
        bool checked;
        const char* messagePart;
    };
    // 0120777 carries the file type bits of a symbolic link and 0010644 those of a named pipe. The
    // first case puts an ordinary entry ahead of the link, so the refusal has to come before any
    // write.
    const std::vector<Case> cases = {
        {"link to another file", {{"ok.txt", "fine"}, {"prog.exe", "/etc/passwd", true, 0120777}}, false, "Verknüpfung"},
        {"link whose text matches the manifest", {{"prog.exe", text, false, 0120777}}, true, "Verknüpfung"},
        {"named pipe", {{"prog.exe", "", false, 0010644}}, false, "keine gewöhnliche Datei"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        WriteFile(dir / "base" / "prog.exe", "old program");
        WriteZip(dir / "in.zip", c.entries);
        ExtractOptions opts;
        // Only the checked case names prog.exe as the target, which proves that a matching
        // checksum does not make a link acceptable.
        if (c.checked) {
            opts.targetName = "prog.exe";
            opts.expected = ExpectedContent{Md5Hex(text), static_cast<std::int64_t>(text.size())};
        }
        try {
            ExtractArchive((dir / "in.zip").string(), (dir / "base").string(), opts);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("prog.exe"), std::string::npos) << e.what();
        }
        EXPECT_EQ(ListFolder(dir / "base"), std::vector<std::string>{"prog.exe"});
        // is_symlink inspects prog.exe itself without following it, so it detects prog.exe having
        // been turned into a link.
        EXPECT_FALSE(fs::is_symlink(dir / "base" / "prog.exe"));
        EXPECT_EQ(ReadFile(dir / "base" / "prog.exe"), "old program");
    }
}

// An entry that claims 140 bytes but inflates to megabytes stops as soon as it passes 140 bytes,
// with the manifest's check and without it.
TEST(ExtractArchive, AnEntryGrowingPastItsDeclaredSizeStopsAtOnce) {
    // This is the content the manifest claims: 140 zero bytes. The checked run expects its MD5.
    const std::string declared(140, '\0');
    // The entry really holds 64 MiB of zeros, which deflate shrinks far below 200000 bytes.
    // WithDeclaredSize then makes the archive claim 140 bytes for it.
    const std::string bomb = WithDeclaredSize(ZipBytes({{"prog.exe", std::string(64 << 20, '\0'), true}}), 140);
    ASSERT_LT(bomb.size(), 200000u);
    for (bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "checked against the manifest" : "unchecked");
        TempDir dir;
        WriteFile(dir / "base" / "prog.exe", "old program");
        WriteFile(dir / "in.zip", bomb);
        ExtractOptions opts;
        if (checked) {
            opts.targetName = "prog.exe";
            opts.expected = ExpectedContent{Md5Hex(declared), 140};
        }
        std::uint64_t polls = 0;
        // isCancelled counts how often the extraction polls. From the 1001st poll on it reports
        // cancellation, so a runaway inflation would end in Cancelled rather than the expected
        // size error.
        opts.isCancelled = [&] { return ++polls > 1000; };  // a runaway entry would end up cancelled
        try {
            ExtractArchive((dir / "in.zip").string(), (dir / "base").string(), opts);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("\"prog.exe\" ist zu groß"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("140 Bytes"), std::string::npos) << e.what();
        }
        // At most two polls means the overrun is caught within the first stretch of output, not
        // after much of the 64 MiB has been inflated.
        EXPECT_LE(polls, 2u);
        EXPECT_EQ(ListFolder(dir / "base"), std::vector<std::string>{"prog.exe"});
        EXPECT_EQ(ReadFile(dir / "base" / "prog.exe"), "old program");
    }
}

// Archives fetched without a manifest size may not declare more than a cap in all.
TEST(ExtractArchive, AnUncheckedArchiveMayNotDeclareMoreThanItsCap) {
    TempDir dir;
    WriteFile(dir / "base" / "a", "old");
    // The two 600-byte entries declare 1200 bytes together, which is over the cap of 1000. Each
    // entry alone is under the cap, so the limit applies to the sum.
    WriteZip(dir / "in.zip", {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
    ExtractOptions opts;
    opts.maxTotalSize = 1000;
    try {
        ExtractArchive((dir / "in.zip").string(), (dir / "base").string(), opts);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // The message has to carry the declared total, 1200.
        EXPECT_NE(std::string(e.what()).find("1200"), std::string::npos) << e.what();
    }
    // Nothing is written on refusal: "a" keeps its place and "b" never appears.
    EXPECT_EQ(ListFolder(dir / "base"), std::vector<std::string>{"a"});
    // A cap exactly equal to the total is accepted.
    opts.maxTotalSize = 1200;
    ExtractArchive((dir / "in.zip").string(), (dir / "base").string(), opts);
    EXPECT_EQ(ListFolder(dir / "base"), (std::vector<std::string>{"a", "b"}));
}

TEST(ExtractArchive, DamagedOrForeignArchivesFailAndLeaveNoTemporaryFile) {
    const std::string marker = "PAYLOAD-PAYLOAD-PAYLOAD";
    std::string damaged = ZipBytes({{"a.txt", marker, false}});
    // Flipping one bit inside the stored payload keeps the archive well formed but breaks the CRC,
    // so the failure shows up only when the entry's data is read.
    damaged[damaged.find(marker) + 3] ^= 1;  // the CRC no longer matches
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"CRC error", damaged},
        {"not an archive", "<html>not found</html>"},
        {"empty file", ""},
        {"cut archive", ZipBytes({{"a.txt", std::string(5000, 'a')}}).substr(0, 60)},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        TempDir dir;
        WriteFile(dir / "base" / "a.txt", "old");
        WriteFile(dir / "in.zip", bytes);
        EXPECT_THROW(ExtractArchive((dir / "in.zip").string(), (dir / "base").string()), Error);
        // A temporary file left behind would show up in this listing beside a.txt.
        EXPECT_EQ(ListFolder(dir / "base"), std::vector<std::string>{"a.txt"});
        EXPECT_EQ(ReadFile(dir / "base" / "a.txt"), "old");
    }
}

TEST(ExtractArchive, WithAnExpectedTargetInstallsOnlyTheCheckedEntry) {
    const std::string good = "new program";
    struct Case {
        const char* label;
        std::vector<ZipEntrySpec> entries;
        ExpectedContent expected;
        bool installs;
        const char* messagePart;
    };
    // The target "sub/prog.exe" is found by its bare name, and other.dll next to it must not be
    // written. "PROG.EXE" matches the target without regard to case. A wrong MD5, a wrong size (3
    // instead of 11) or a missing target each fail with a message that names prog.exe.
    const std::vector<Case> cases = {
        {"match, other entries skipped", {{"other.dll", "unchecked"}, {"sub/prog.exe", good}},
         {Md5Hex(good), static_cast<std::int64_t>(good.size())}, true, ""},
        {"entry name in another case", {{"PROG.EXE", good}}, {Md5Hex(good), static_cast<std::int64_t>(good.size())}, true, ""},
        {"MD5 differs", {{"prog.exe", good}}, {Md5Hex("other"), static_cast<std::int64_t>(good.size())}, false, "prog.exe"},
        {"size differs", {{"prog.exe", good}}, {Md5Hex(good), 3}, false, "prog.exe"},
        {"target missing", {{"other.exe", good}}, {Md5Hex(good), static_cast<std::int64_t>(good.size())}, false, "prog.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        WriteFile(dir / "base" / "prog.exe", "old program");
        WriteZip(dir / "in.zip", c.entries);
        ExtractOptions opts;
        opts.targetName = "prog.exe";
        opts.expected = c.expected;
        std::vector<std::string> replaced;
        // beforeReplace records each bare name just before it replaces a file. An installing case
        // has to report prog.exe exactly once, and a failing case nothing.
        opts.beforeReplace = [&](const std::string& bare) { replaced.push_back(bare); };
        if (c.installs) {
            ExtractArchive((dir / "in.zip").string(), (dir / "base").string(), opts);
            EXPECT_EQ(ReadFile(dir / "base" / "prog.exe"), good);
            EXPECT_EQ(replaced, std::vector<std::string>{"prog.exe"});
        } else {
            try {
                ExtractArchive((dir / "in.zip").string(), (dir / "base").string(), opts);
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
            }
            EXPECT_EQ(ReadFile(dir / "base" / "prog.exe"), "old program");
            EXPECT_TRUE(replaced.empty());
        }
        // This holds for every row: other.dll is not extracted, and the "PROG.EXE" entry replaces
        // prog.exe rather than adding a second file.
        EXPECT_EQ(ListFolder(dir / "base"), std::vector<std::string>{"prog.exe"});
    }
}

TEST(ExtractArchive, CancelledExtractionLeavesTheOldFileAlone) {
    TempDir dir;
    WriteFile(dir / "base" / "big.bin", "old");
    // The test relies on a 1 MiB entry being polled more than twice, so the cancel on the third
    // poll lands in the middle of the entry.
    WriteZip(dir / "in.zip", {{"big.bin", std::string(1 << 20, 'x')}});
    ExtractOptions opts;
    int polls = 0;
    opts.isCancelled = [&] { return ++polls > 2; };
    // Cancellation has to surface as Cancelled, not as a generic Error.
    EXPECT_THROW(ExtractArchive((dir / "in.zip").string(), (dir / "base").string(), opts), Cancelled);
    // Only big.bin in the listing proves that the partly written data did not stay behind as a
    // temporary file.
    EXPECT_EQ(ListFolder(dir / "base"), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(ReadFile(dir / "base" / "big.bin"), "old");
}

}  // namespace
}  // namespace kestrun::test
