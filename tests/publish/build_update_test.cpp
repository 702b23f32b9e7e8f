// build_update_test.cpp -- the file list of a master folder and the one-entry packages.
#include <gtest/gtest.h>

#include "base/manifest.h"
#include "platform/file.h"
#include "publish_support.h"

namespace kestrun::test {
namespace {

TEST(BuildFileList, WalksInAFixedOrderAndLeavesOutWhatIsNotPublished) {
    TempDir master;
    WriteFile(master / "b.txt", "bbb");
    WriteFile(master / "A.txt", "");
    WriteFile(master / "c.TXT", "c");
    WriteFile(master / ".profile", "hidden files are published");
    WriteFile(master / "Thumbs.db", "x");
    WriteFile(master / "zeta" / "THUMBS.DB", "x");
    WriteFile(master / "zeta" / "z.bin", "z");
    WriteFile(master / "Alpha" / "Deep" / "d.bin", "ddd");
    WriteFile(master / "Alpha" / "a.bin", "aa");
    WriteFile(master / ".git" / "config", "hidden folders are not entered");
    WriteFile(master / "Daten" / U8("Größe ü.txt"), "umlaut");
    fs::create_directories(master / "empty");

    LoggedTools t;
    std::vector<std::string> list{"stale line"};
    ASSERT_TRUE(t.publish.BuildFileList(master.str(), list));
    // Files of a folder before its subfolders, names in order ignoring case, "\" paths.
    const std::vector<std::string> expected{
        "\\.profile;" + t.tools.GetMD5HashFromFile((master / ".profile").string()) + ";26",
        "\\A.txt;D41D8CD98F00B204E9800998ECF8427E;0",
        "\\b.txt;08F8E0260C64418510CEFB2B06EEE5CD;3",
        "\\c.TXT;4A8A08F09D37B73795649038408B5F33;1",
        "\\Alpha\\a.bin;4124BC0A9335C27F086F24BA207A4912;2",
        "\\Alpha\\Deep\\d.bin;77963B7A931377AD4AB5AD6A9CD718AA;3",
        "\\Daten\\Größe ü.txt;" + t.tools.GetMD5HashFromFile((master / "Daten" / U8("Größe ü.txt")).string()) + ";6",
        "\\zeta\\z.bin;FBADE9E36A3F36D3D676C1B808451DD7;1",
    };
    EXPECT_EQ(list, expected);
    EXPECT_EQ(t.publish.FFilesCount, 8);
    ASSERT_EQ(t.log.size(), 8u);
    EXPECT_EQ(t.log[0], "MD5 1 von 8  .profile|0|8");
    EXPECT_EQ(t.log[6], "MD5 7 von 8  Größe ü.txt|6|8");

    // The same master folder always gives the same list.
    std::vector<std::string> again;
    t.publish.BuildFileList(master.str(), again);
    EXPECT_EQ(again, list);

    // Listed for packing only: the same paths and sizes, no file read, no MD5 text sent.
    t.log.clear();
    std::vector<std::string> unhashed;
    ASSERT_TRUE(t.publish.BuildFileList(master.str(), unhashed, false));
    ASSERT_EQ(unhashed.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const auto fields = SplitFields(list[i], 0);
        EXPECT_EQ(unhashed[i], fields[0] + ";;" + fields[2]);
    }
    EXPECT_TRUE(t.log.empty());
}

TEST(BuildFileList, EmptyMissingAndUnrepresentableMasters) {
    TempDir root;
    WriteFile(root / "thumbs-only" / "Thumbs.db", "x");
    WriteFile(root / "thumbs-only" / "sub" / "thumbs.DB", "x");
    fs::create_directories(root / "empty");
    WriteFile(root / "semicolon" / "a;b.txt", "x");
    // Names Windows cannot hold: a backslash is its separator, a line break is refused, and
    // folders differing only in case are one folder there.
    if (!kOnWindows) {
        WriteFile(root / "backslash" / "sub" / "a\\b.txt", "x");
        WriteFile(root / "newline" / "a\nb.txt", "x");
        WriteFile(root / "case" / "Lib" / "a.dll", "x");
        WriteFile(root / "case" / "lib" / "b.dll", "x");
    }

    struct Case {
        const char* folder;
        std::string error;  // empty: no error, and the list is empty
        bool linuxOnly;     // a name only Linux can hold
    };
    const std::vector<Case> cases{
        {"thumbs-only", "", false},
        {"empty", "", false},
        {"missing", "Ungültiges Startverzeichnis", false},
        {"semicolon", "a;b.txt", false},
        {"backslash", "a\\b.txt", true},
        {"newline", "a\nb.txt", true},
        {"case", "/case/Lib und ", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.folder);
        if (tc.linuxOnly && kOnWindows) continue;
        LoggedTools t;
        std::vector<std::string> list;
        bool result = true;
        std::string error = ErrorOf([&] { result = t.publish.BuildFileList((root / tc.folder).string(), list); });
        if (tc.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_FALSE(result);
        } else {
            EXPECT_NE(error.find(tc.error), std::string::npos) << error;
            EXPECT_TRUE(t.log.empty()) << "nothing may be hashed before the names are checked";
        }
        EXPECT_TRUE(list.empty());
    }
}

TEST(ZipFile, PackagesHoldTheFileAloneInTheSmallestForm) {
    struct Case {
        const char* name;
        std::string content;
        int method;  // 0 stored, 8 deflated
        bool utf8Flag;
        fs::perms perms;
    };
    const std::vector<Case> cases{
        {"random.bin", RandomBytes(50000, 7), 0, false, fs::perms(0644)},
        {"readme.txt", std::string(4000, 'a') + "text that deflates well\n", 8, false, fs::perms(0644)},
        {"empty.dat", "", 0, false, fs::perms(0600)},
        {"Orvelin.exe", RandomBytes(100, 3) + std::string(5000, '\0'), 8, false, fs::perms(0755)},
        // Large enough to be judged by samples before it is packed.
        {"media.bin", RandomBytes(3 << 20, 11), 0, false, fs::perms(0644)},
        {"log.txt", RandomBytes(200000, 5) + std::string(3 << 20, 'x'), 8, false, fs::perms(0644)},
        {"Größe ü.txt", "abc", 0, true, fs::perms(0644)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir master, packages;
        const fs::path file = master / "Bin" / U8(tc.name);
        const fs::path package = packages.path() / U8(std::string(tc.name) + ".zip");
        WriteFile(file, tc.content);
        // A file of the same name one folder down must stay out of the package.
        WriteFile(master / "Bin" / "Sub" / U8(tc.name), "other");
        fs::permissions(file, tc.perms);
        LoggedTools t;
        WriteFile(package, "stale package");
        const std::string zip = t.publish.ZipFile(platform::Utf8FromPath(file), platform::Utf8FromPath(packages.path()));
        ASSERT_EQ(zip, platform::Utf8FromPath(package));
        ZipView v = InspectPackage(zip);
        EXPECT_EQ(v.name, tc.name);
        EXPECT_EQ(v.method, tc.method);
        EXPECT_EQ(v.utf8Flag, tc.utf8Flag);
        if (!kOnWindows) {  // Windows has no mode bits
            EXPECT_EQ(v.mode, 0100000u | static_cast<unsigned>(tc.perms));
        }
        EXPECT_EQ(v.content, tc.content);
        EXPECT_TRUE(v.unzipOk);
        // Nothing is written beside the file in the master folder.
        EXPECT_FALSE(fs::exists(master / "Bin" / U8(std::string(tc.name) + ".zip")));
    }
}

TEST(ZipFile, UnreadableFileIsAnErrorNamingIt) {
    TempDir master, packages;
    LoggedTools t;
    const std::string missing = (master / "gone.txt").string();
    std::string error = ErrorOf([&] { t.publish.ZipFile(missing, packages.str()); });
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(packages / "gone.txt.zip"));
}

}  // namespace
}  // namespace kestrun::test
