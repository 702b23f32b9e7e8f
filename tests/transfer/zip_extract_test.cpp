// zip_extract_test.cpp -- the unpacking layer against hostile, damaged and ordinary archives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/error.h"
#include "tools/zip_extract.h"
#include "zip_maker.h"

namespace kestrun::test {
namespace {

struct ExtractCase {
    const char* label;
    std::vector<ZipEntrySpec> entries;
    std::vector<std::pair<std::string, std::string>> files;  // what the folder holds afterwards
};

TEST(ExtractArchive, WritesEachFileEntryUnderItsBareNameInsideTheFolder) {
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
        TempDir outer;
        fs::create_directories(outer / "base");
        WriteZip(outer / "in.zip", c.entries);
        ExtractArchive((outer / "in.zip").string(), (outer / "base").string());
        std::vector<std::string> expectedNames;
        for (const auto& [name, data] : c.files) {
            expectedNames.push_back(name);
            EXPECT_EQ(ReadFile(outer / "base" / name), data) << name;
        }
        std::sort(expectedNames.begin(), expectedNames.end());
        EXPECT_EQ(ListFolder(outer / "base"), expectedNames);
        EXPECT_EQ(ListFolder(outer.path()), (std::vector<std::string>{"base", "in.zip"}));
    }
}

TEST(ExtractArchive, RefusesEmptyAndDotNamesBeforeWritingAnything) {
    for (const char* bad : {"", ".", "..", "a/..", "a\\."}) {
        SCOPED_TRACE(bad);
        TempDir dir;
        WriteFile(dir / "base" / "keep.txt", "old");
        WriteZip(dir / "in.zip", {{"keep.txt", "new"}, {bad, "evil"}});
        try {
            ExtractArchive((dir / "in.zip").string(), (dir / "base").string());
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
        EXPECT_EQ(ListFolder(dir / "base"), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(ReadFile(dir / "base" / "keep.txt"), "old");
    }
}

TEST(ExtractArchive, RestoresUnixModesAndGivesOthersTheDefault) {
    TempDir dir;
    fs::create_directories(dir / "base");
    WriteZip(dir / "in.zip", {{"tool", "#!/bin/sh\n", true, 0755}, {"secret", "s", true, 0640}, {"plain.txt", "p"}});
    ExtractArchive((dir / "in.zip").string(), (dir / "base").string());
    auto mode = [&](const char* name) {
        struct stat st {};
        stat((dir / "base" / name).c_str(), &st);
        return st.st_mode & 07777;
    };
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode("tool"), 0755u);
    EXPECT_EQ(mode("secret"), 0640u);
    EXPECT_EQ(mode("plain.txt"), 0666u & ~mask);
}

TEST(ExtractArchive, DamagedOrForeignArchivesFailAndLeaveNoTemporaryFile) {
    const std::string marker = "PAYLOAD-PAYLOAD-PAYLOAD";
    std::string damaged = ZipBytes({{"a.txt", marker, false}});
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
        EXPECT_EQ(ListFolder(dir / "base"), std::vector<std::string>{"prog.exe"});
    }
}

TEST(ExtractArchive, CancelledExtractionLeavesTheOldFileAlone) {
    TempDir dir;
    WriteFile(dir / "base" / "big.bin", "old");
    WriteZip(dir / "in.zip", {{"big.bin", std::string(1 << 20, 'x')}});
    ExtractOptions opts;
    int polls = 0;
    opts.isCancelled = [&] { return ++polls > 2; };
    EXPECT_THROW(ExtractArchive((dir / "in.zip").string(), (dir / "base").string(), opts), Cancelled);
    EXPECT_EQ(ListFolder(dir / "base"), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(ReadFile(dir / "base" / "big.bin"), "old");
}

}  // namespace
}  // namespace kestrun::test
