// manifest_test.cpp -- the update manifest: parsing, refusal of unsafe lines, selection, lookup.
#include <gtest/gtest.h>

#include <sstream>

#include "base/manifest.h"
#include "platform/console_handover.h"
#include "platform/error.h"
#include "tools/dm_tools.h"
#include "update/selection.h"
#include "zip_maker.h"

namespace kestrun::test {
namespace {

std::string Describe(const TManifest& lines) {
    std::string out;
    for (const auto& l : lines) out += l.path + "|" + l.md5 + "|" + std::to_string(l.size) + "\n";
    return out;
}

TEST(ParseManifest, ReadsTheLinesOfEveryWriter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\a.exe;AA;1\r\n\\sub\\b.dll;BB;22\r\n", "\\a.exe|AA|1\n\\sub\\b.dll|BB|22\n"},
        {"\\a;AA;1\n\\b;BB;2", "\\a|AA|1\n\\b|BB|2\n"},                   // LF, last line unterminated
        {"\\a;AA;1\r\\b;BB;2\r", "\\a|AA|1\n\\b|BB|2\n"},                 // CR only
        {"\\a;AA;1\n\r\\b;BB;2\r\r\n\\c;CC;3\r\n\n", "\\a|AA|1\n\\b|BB|2\n\\c|CC|3\n"},  // breaks mixed
        {"\\a;AA;1;more;fields\r\n", "\\a|AA|1\n"},                        // a fourth field is ignored
        {"\\a;AA;\r\n", "\\a|AA|0\n"},                                     // empty size
        {"\\a;AA;x12\r\n\\b;BB;99999999999999999999\r\n", "\\a|AA|0\n\\b|BB|0\n"},  // not a number
        {"\\big.iso;AA;3000000000\r\n", "\\big.iso|AA|3000000000\n"},      // 64-bit sizes
        {"\\a;AA;1\r\n\r\n  \r\n\\b;BB;2\r\n", "\\a|AA|1\n\\b|BB|2\n"},    // blank lines skipped
        {std::string("\\a;AA;1\r\n\0\\..\\evil;BB;2\r\n", 25), "\\a|AA|1\n"},  // the text ends at NUL
        {"\\\xE4nderung.txt;AA;1\r\n", "\\\xC3\xA4nderung.txt|AA|1\n"},    // Windows-1252
        {"\xEF\xBB\xBF\\\xC3\xA4.txt;AA;1\r\n", "\\\xC3\xA4.txt|AA|1\n"},  // UTF-8 with a byte-order mark
        {"\\a;AA;1\r\n\\a;AA;1\r\n", "\\a|AA|1\n\\a|AA|1\n"},              // twice listed, twice fetched
        // An MD5 is kept as 16 bytes only when that gives back its text: other cases stay as written.
        {"\\d;0123456789ABCDEF0123456789ABCDEF;5\r\n\\e;0123456789abcdef0123456789abcdef;6\r\n",
         "\\d|0123456789ABCDEF0123456789ABCDEF|5\n\\e|0123456789abcdef0123456789abcdef|6\n"},
        {"\\\xE4;\xE4\xE4;1\r\n\\b;;2\r\n", "\\\xC3\xA4|\xC3\xA4\xC3\xA4|1\n\\b||2\n"},  // Windows-1252 in both fields
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(Describe(ParseManifest(input)), expected);
    }
}

TEST(ParseManifest, RefusesLinesThatCouldReachOutsideTheRootOrLackFields) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\ok;AA;1\r\n\\a;AA\r\n", "Zeile 2"},
        {"\\a\r\n", "Zeile 1"},
        {"a.exe;AA;1\r\n", "Zeile 1"},
        {"\\..\\x;AA;1\r\n", "\"..\""},
        {"\\sub\\..\\..\\x;AA;1\r\n", "\"..\""},
        {"\\a/../../x;AA;1\r\n", "\"..\""},
        {"\\.\\x;AA;1\r\n", "\".\""},
        {"\\a\\\\b;AA;1\r\n", "leeren Abschnitt"},
        {"\\;AA;1\r\n", "leeren Abschnitt"},
        {"\\sub\\;AA;1\r\n", "leeren Abschnitt"},
        {"\\C:\\x;AA;1\r\n", "Laufwerk"},
        {"\\sub\\d:x;AA;1\r\n", "Laufwerk"},
        {"\\tab\there;AA;1\r\n", "Steuerzeichen"},
        {"\\" + std::string(252, 'n') + ";AA;1\r\n", "251 Bytes"},
        {"\\" + std::string(256, 'f') + "\\x;AA;1\r\n", "255 Bytes"},
        {"\\sub\\.kestrun-12.download;AA;1\r\n", "temporären Dateien"},
        // A type change sets entries aside in such folders; the sweep empties and removes them.
        {"\\.kestrun-7.tmp\\x;AA;1\r\n", "temporären Dateien"},
    };
    for (const auto& [input, part] : cases) {
        SCOPED_TRACE(input);
        try {
            ParseManifest(input);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Update.inf"), std::string::npos) << e.what();
        }
    }
}

// The rule the publisher checks each file with is the one the client's parser applies.
TEST(Manifest, OneRuleForWhatCanBePublishedAndInstalled) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\\sub\\ab:c.txt", true},    {"\\a*", true},       {"\\what?.txt", true},
        {"\\#%+&=.txt", true},         {"\\ lead", true},    {"\\trail ", true},
        {"\\UPDATE.INF", true},        {"\\.kestrun-x", true}, {"\\" + std::string(251, 'n'), true},
        {"\\" + std::string(252, 'n'), false}, {"\\C:x", false}, {"\\sub\\z:", false},
        {"\\a;b", false},              {"\\a\rb", false},    {"\\bad\xff", false},
        {"\\del\x7f", true},          {"\\sub\\.kestrun-1.tmp", false}, {"sub\\x", false},
        {"\\a\\..\\b", false},   {"\\.kestrun-manifest.state", false}, {"\\.kestrun-check.state", false},
    };
    for (const auto& [path, fine] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(RelativePathProblem(path).empty(), fine) << RelativePathProblem(path);
        if (fine) {
            EXPECT_EQ(ParseManifest(path + ";AA;1\r\n").size(), 1u);
        } else if (path.find_first_of(";\r\xff") == std::string::npos) {
            EXPECT_THROW(ParseManifest(path + ";AA;1\r\n"), Error);
        }
    }
}

TEST(Manifest, SelectsMissingAndChangedFiles) {
    TempDir root;
    std::ostringstream messages;
    platform::ConsoleHandover ui(messages);
    TdmTools tools;
    WriteFile(root / "same.txt", "same");
    WriteFile(root / "sub" / "other.txt", "abcd");
    WriteFile(root / "longer.txt", "longer");
    WriteFile(root / "empty.txt", "");
    // Real names that look like patterns: each is its own file (Windows holds no name with "*").
    if (!kOnWindows) WriteFile(root / "a*", "abc");
    WriteFile(root / "a!", std::string(100, '!'));
    fs::create_directories(root / "folder.txt");
    struct Case {
        TManifestLine line;
        bool fetch;
    };
    const std::vector<Case> cases = {
        {{"\\same.txt", Md5Hex("same"), 4}, false},
        {{"\\same.txt", Md5Hex("same"), 5}, true},                 // size differs
        {{"\\sub\\other.txt", Md5Hex("wxyz"), 4}, true},           // same size, other content
        {{"\\same.txt", "b1946ac92492d2347c6235b4d2611184", 4}, true},  // lower case never matches
        {{"\\longer.txt", Md5Hex("longer"), 6}, false},
        {{"\\empty.txt", Md5Hex(""), 0}, false},                   // a size field of "" reads as 0
        {{"\\missing.txt", Md5Hex(""), 0}, true},
        {{"\\new\\deeper\\x.txt", Md5Hex(""), 0}, true},
        {{"\\folder.txt", Md5Hex(""), 0}, true},
        {{"\\a*", Md5Hex("abc"), 3}, kOnWindows},  // on Windows never there, so always fetched
        {{"\\a?", Md5Hex(""), 0}, true},                         // no file of that name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.path + " " + std::to_string(c.line.size));
        EXPECT_EQ(NeedsFetch(c.line, root.str(), tools), c.fetch);
    }
}

TEST(Manifest, LocalPathsAndCounterparts) {
    // Local paths take the system's own separator.
    const std::string root = kOnWindows ? "C:\\client" : "/opt/client";
    const std::string sep = kOnWindows ? "\\" : "/";
    EXPECT_EQ(LocalPathOf(root, "\\sub\\x.dll"), root + sep + "sub" + sep + "x.dll");
    EXPECT_EQ(LocalPathOf(root, "\\Update.inf"), root + sep + "Update.inf");
    const std::vector<std::string> server = {"\\a;M1;1", "\\b;M2;2", "\\a;M3;3", "\\c"};
    EXPECT_EQ(CounterpartMD5(server, "\\a"), "M1");
    EXPECT_EQ(CounterpartMD5(server, "\\A"), "");  // case counts
    EXPECT_EQ(CounterpartMD5(server, "\\c"), "");
    EXPECT_EQ(CounterpartMD5(server, "\\d"), "");
}

}  // namespace
}  // namespace kestrun::test
