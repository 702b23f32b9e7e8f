// ini_store_test.cpp -- the INI store on real files: reading, line-preserving writing, errors,
// and the character-set conversions it relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "base/text.h"
#include "platform/error.h"
#include "test_support.h"
#include "update/ini_store.h"

namespace kestrun {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

// One read case: the file's bytes, the section and key asked for, and the value ReadString must
// return.
struct ReadCase {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    const char* expected;  // the default is "<default>"
};

// Names compare without regard to ASCII case, and blanks around names and values are trimmed. One
// pair of enclosing quotes is dropped. Only the first matching section and the first matching key
// count, so a key in a second section of the same name is not found. A value prefixed UTF7-coded:
// is decoded, and a file that is not valid UTF-8 is read as Windows-1252.
TEST(IniStoreTest, ReadsWithPrivateProfileSemantics) {
    const ReadCase cases[] = {
        {"plain", "[Tovenhall]\r\nUpdateUrlPart=abc\r\n", "Tovenhall", "UpdateUrlPart", "abc"},
        {"names in other case", "[tovenhall]\nupdateurlpart=abc\n", "TOVENHALL", "UpdateUrlPart", "abc"},
        {"absent key", "[S]\nA=1\n", "S", "K", "<default>"},
        {"absent section", "[T]\nK=1\n", "S", "K", "<default>"},
        {"empty value is not the default", "[S]\r\nK=\r\n", "S", "K", ""},
        {"blanks around name and value", "[ S ]\n  K  =  va lue  \n", "S", "K", "va lue"},
        {"enclosing quotes dropped", "[S]\nK=\"quoted value\"\n", "S", "K", "quoted value"},
        {"first key wins", "[S]\nK=1\nK=2\n", "S", "K", "1"},
        {"first section wins", "[S]\nA=1\n[T]\nB=2\n[S]\nK=3\n", "S", "K", "<default>"},
        {"comment is no key", "[S]\n;K=commented\nK=real\n", "S", "K", "real"},
        {"key before any section", "K=x\n[S]\n", "S", "K", "<default>"},
        {"mixed line ends", "[S]\r\nA=1\nK=2\r\n", "S", "K", "2"},
        {"value with equals sign", "[S]\nK=a=b\n", "S", "K", "a=b"},
        {"UTF-8 with byte-order mark", "\xEF\xBB\xBF[S]\nK=Gr\xC3\xBC\xC3\x9F" "e\n", "S", "K", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"Windows-1252 fallback", "[S]\nK=Gr\xFC\xDF" "e \x80\n", "S", "K", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
        {"UTF7-coded", "[S]\nK=UTF7-coded:Gr+APwA3w-e\n", "S", "K", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"UTF7-coded surrogate pair", "[S]\nK=UTF7-coded:+2D3eAA-\n", "S", "K", "\xF0\x9F\x98\x80"},
        {"UTF7-coded plus sign", "[S]\nK=UTF7-coded:a+-b+IKw-\n", "S", "K", "a+b\xE2\x82\xAC"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "t.ini", c.content);
        // The same file is rewritten for each case and a new store is opened on it, so no case
        // sees another case's content.
        TIniStore ini((dir / "t.ini").string());
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected);
    }
    // A file that does not exist reads as the default rather than raising.
    TIniStore missing((dir / "missing.ini").string());
    EXPECT_EQ(missing.ReadString("S", "K", "<default>"), "<default>");
}

TEST(IniStoreTest, MalformedUtf7ValueRaisesNamingFileAndKey) {
    TempDir dir;
    // Each string is not valid coded text after the prefix, one of them being raw non-ASCII bytes;
    // ReadString must throw rather than return the default.
    for (std::string bad : {"+A", "+AAB-", "+2D3-", "\xC3\xA4"}) {
        SCOPED_TRACE(bad);
        WriteFile(dir / "t.ini", "[S]\nKey=UTF7-coded:" + bad + "\n");
        TIniStore ini((dir / "t.ini").string());
        try {
            ini.ReadString("S", "Key", "");
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            // ErrorText gives the message that is checked; both the file name and the key must
            // appear in it.
            std::string text = ErrorText(e);
            EXPECT_NE(text.find("t.ini"), std::string::npos) << text;
            EXPECT_NE(text.find("Key"), std::string::npos) << text;
        }
    }
}

struct WriteCase {
    const char* name;
    std::string before;
    const char* value;
    std::string after;
};

// Every case writes K into section S and compares the whole file byte for byte. Only K's first
// line in S changes. A missing key goes after the section's last key and before any blank lines,
// and a missing section goes at the end. New lines take the file's own line end, or CR LF for an
// empty file.
TEST(IniStoreTest, WriteChangesOnlyTheKeysLine) {
    const std::string uml = "Gr\xC3\xBC\xC3\x9F" "e";  // UTF-8
    // A Windows-1252 file receives the value in that code page when every character fits, and the
    // UTF7-coded: form otherwise. A value that already starts with the prefix is coded too:
    // reading strips one prefix and decodes "UTF7-coded:x", whose characters all pass through
    // unchanged, giving back the value as written.
    const WriteCase cases[] = {
        {"replace in CR LF file with comments, duplicates and blank lines",
         "; head\r\n[S]\r\nA=1\r\nK=old\r\nK=dup\r\n\r\n; tail\r\n[T]\r\nK=t\r\n", "new",
         "; head\r\n[S]\r\nA=1\r\nK=new\r\nK=dup\r\n\r\n; tail\r\n[T]\r\nK=t\r\n"},
        {"replace keeps the name's spelling and blanks", "[s]\nk = old \n", "v", "[s]\nk = v\n"},
        {"replace an empty value", "[S]\nK=   \nB=2\n", "v", "[S]\nK=v\nB=2\n"},
        {"write an empty value", "[S]\nK=old\n", "", "[S]\nK=\n"},
        {"append after the section's last key", "[S]\r\nA=1\r\n\r\n[T]\r\nB=2\r\n", "v",
         "[S]\r\nA=1\r\nK=v\r\n\r\n[T]\r\nB=2\r\n"},
        {"section without keys", "[S]\n[T]\n", "v", "[S]\nK=v\n[T]\n"},
        {"last line without line end", "[S]\nA=1", "v", "[S]\nA=1\nK=v"},
        {"new section appended", "[T]\nB=2\n", "v", "[T]\nB=2\n[S]\nK=v\n"},
        {"new section after a line without line end", "[T]\r\nB=2", "v", "[T]\r\nB=2\r\n[S]\r\nK=v\r\n"},
        {"empty file gets CR LF", "", "v", "[S]\r\nK=v\r\n"},
        {"byte-order mark kept, UTF-8 value", "\xEF\xBB\xBF[S]\r\nK=1\r\n", uml.c_str(),
         "\xEF\xBB\xBF[S]\r\nK=" + uml + "\r\n"},
        {"Windows-1252 file keeps its encoding", "[S]\r\nN=M\xFCller\r\nK=1\r\n", uml.c_str(),
         "[S]\r\nN=M\xFCller\r\nK=Gr\xFC\xDF" "e\r\n"},
        {"Windows-1252 file, value beyond it", "[S]\r\nN=M\xFCller\r\nK=1\r\n", "\xD0\x96\xD1\x83\xD0\xBA",
         "[S]\r\nN=M\xFCller\r\nK=UTF7-coded:+BBYEQwQ6-\r\n"},
        {"a value that looks coded is coded", "[S]\nK=1\n", "UTF7-coded:x", "[S]\nK=UTF7-coded:UTF7-coded:x\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "t.ini", c.before);
        TIniStore ini((dir / "t.ini").string());
        ini.WriteString("S", "K", c.value);
        EXPECT_EQ(ReadFile(dir / "t.ini"), c.after);
        // Reading back with lower-case names must still return the written value unchanged.
        EXPECT_EQ(ini.ReadString("s", "k", "<default>"), c.value);
    }
}

// Writes that used to come back different or to change another key.
TEST(IniStoreTest, WrittenValuesReadBackAsWritten) {
    // Besides the file bytes, these cases check that K reads back and that A and N in S and A in T
    // keep what they read before the write.
    struct Case {
        const char* name;
        std::string before;
        std::string value;
        std::string after;  // "" when only the reading back is checked
    };
    const std::string mojibake = "\xC3\x83\xC2\xA4";  // "Ã¤": its Windows-1252 bytes are valid UTF-8
    // Reading trims outer blanks and drops one pair of outer quotes, so such values are written
    // inside an extra pair of quotes. For example, "\"q\"" is stored with doubled quotes, and the
    // reader removes one pair. A lone quote is no pair and is written as it is. A trailing lone CR
    // counts as a line end and is completed to CR LF before the new line.
    const Case cases[] = {
        {"Windows-1252 file whose only other bytes would turn it into UTF-8", "[S]\r\nK=M\xFCller\r\n", mojibake,
         "[S]\r\nK=UTF7-coded:+AMMApA-\r\n"},
        {"blanks, then the coding prefix", "[S]\r\nK=1\r\n", "  UTF7-coded:x", "[S]\r\nK=\"  UTF7-coded:x\"\r\n"},
        {"blanks around a coded value", "[S]\r\nN=M\xFCller\r\nK=1\r\n", " \xD0\x96 \t", ""},
        {"blanks around a plain value", "[S]\nK=1\n", "  x ", "[S]\nK=\"  x \"\n"},
        {"a value in quotes keeps them", "[S]\nK=1\n", "\"q\"", "[S]\nK=\"\"q\"\"\n"},
        {"a lone quote stays as it is", "[S]\nK=1\n", "'", "[S]\nK='\n"},
        {"file ending in a lone CR, new key", "[S]\r\nA=1\r", "v", "[S]\r\nA=1\r\nK=v"},
        {"file ending in a lone CR, new section", "[T]\r\nA=1\r", "v", "[T]\r\nA=1\r\n[S]\r\nK=v\r\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "t.ini", c.before);
        TIniStore ini((dir / "t.ini").string());
        // The other keys are read before the write so the test can detect a write that changes how
        // they decode.
        const std::string otherA = ini.ReadString("S", "A", "<none>"), otherN = ini.ReadString("S", "N", "<none>"),
                          otherT = ini.ReadString("T", "A", "<none>");
        ini.WriteString("S", "K", c.value);
        // An empty after means only the reading back is checked, not the stored form.
        if (!c.after.empty()) {
            EXPECT_EQ(ReadFile(dir / "t.ini"), c.after);
        }
        EXPECT_EQ(ini.ReadString("S", "K", "<none>"), c.value);
        EXPECT_EQ(ini.ReadString("S", "A", "<none>"), otherA);
        EXPECT_EQ(ini.ReadString("S", "N", "<none>"), otherN);
        EXPECT_EQ(ini.ReadString("T", "A", "<none>"), otherT);
    }
}

// A Windows-1252 file whose only non-UTF-8 bytes are the value being replaced, beside a value
// whose bytes happen to be valid UTF-8: any new value would make that other value read as UTF-8.
TEST(IniStoreTest, AWriteThatWouldChangeAnotherKeyIsRefused) {
    TempDir dir;
    const std::string before = "[S]\r\nK=\xFC\r\nN=\xC3\xA4\r\n";
    WriteFile(dir / "t.ini", before);
    TIniStore ini((dir / "t.ini").string());
    // This precondition shows that the file is currently taken as Windows-1252.
    ASSERT_EQ(ini.ReadString("S", "N", ""), "\xC3\x83\xC2\xA4");
    try {
        ini.WriteString("S", "K", "v");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("t.ini"), std::string::npos) << e.what();
    }
    // The refused write must leave the file byte for byte as it was.
    EXPECT_EQ(ReadFile(dir / "t.ini"), before);
}

// Strips spaces and tabs from both ends, as the store does with names. For example, " S " gives
// "S", and an all-blank string gives "" because find_first_not_of returns npos.
std::string Trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Builds a UTF-16 file image: the byte-order mark for the chosen byte order, followed by the text
// converted in that order.
std::string Utf16(const std::string& utf8, bool bigEndian) {
    return (bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) + text::Utf8ToUtf16(utf8, bigEndian);
}

// After writing, the file keeps its UTF-16 form, its byte order and its mark. New keys go after
// the section's last key, four-byte UTF-8 characters are stored directly rather than coded, and
// names match without regard to case.
TEST(IniStoreTest, Utf16FilesAreReadAndWrittenAsUtf16) {
    const std::string original = "; Einstellungen\r\n[Tovenhall]\r\nSprache=Deutsch \xC3\xA4\r\n[Fenster]\r\nx=10\r\n";
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        TempDir dir;
        WriteFile(dir / "c.ini", Utf16(original, bigEndian));
        TIniStore ini((dir / "c.ini").string());
        EXPECT_EQ(ini.ReadString("Tovenhall", "Sprache", ""), "Deutsch \xC3\xA4");
        ini.WriteString("Tovenhall", "LastUpdateTest", "13.12.2026");
        ini.WriteString("Tovenhall", "Name", "\xD0\x96\xD1\x83\xD0\xBA \xF0\x9F\x98\x80");
        ini.WriteString("Fenster", "x", "11");
        EXPECT_EQ(ReadFile(dir / "c.ini"),
                  Utf16("; Einstellungen\r\n[Tovenhall]\r\nSprache=Deutsch \xC3\xA4\r\nLastUpdateTest=13.12.2026\r\n"
                        "Name=\xD0\x96\xD1\x83\xD0\xBA \xF0\x9F\x98\x80\r\n[Fenster]\r\nx=11\r\n",
                        bigEndian));
        EXPECT_EQ(ini.ReadString("tovenhall", "name", ""), "\xD0\x96\xD1\x83\xD0\xBA \xF0\x9F\x98\x80");
    }
    // A damaged UTF-16 file still reads, but is not rewritten.
    TempDir dir;
    const std::string damaged = Utf16("[S]\r\nA=1\r\n", false) + std::string("\x00\xD8x", 3);  // unpaired surrogate, half a unit
    WriteFile(dir / "d.ini", damaged);
    TIniStore ini((dir / "d.ini").string());
    EXPECT_EQ(ini.ReadString("S", "A", ""), "1");
    // Reading tolerates the damaged tail, but writing must throw, and the next check confirms the
    // bytes are unchanged.
    EXPECT_THROW(ini.WriteString("S", "A", "2"), Error);
    EXPECT_EQ(ReadFile(dir / "d.ini"), damaged);
}

// Random files (both 8-bit encodings, UTF-16, odd line ends, quotes, coded values) and random
// values: each write reads back as written and leaves every other key as it read before;
// a refused write leaves the file untouched.
TEST(IniStoreTest, FuzzedWritesReadBackAndChangeNothingElse) {
    // The name pools include case and blank variants and non-ASCII names, so different picks can
    // address the same section or key.
    const std::vector<std::string> sections = {"S", "s", " S ", "T", "\xC3\x84"};
    const std::vector<std::string> keys = {"K", "k", " A", "B", "\xC3\xBC"};
    const std::vector<std::string> fileBits = {"", " ", "x", "\"q\"", "'", "UTF7-coded:", "UTF7-coded:+AOQ-", "+",
                                               "\xC3\xA4", "\xFC", "\xE4", "=", ";", "\t", "\x80", "\xC3"};
    const std::vector<std::string> valueBits = {"", " ", "  ", "x", "\"", "'", "UTF7-coded:", "+", "-", "\t",
                                                "\xC3\xA4", "\xC3\x83", "\xE2\x82\xAC", "\xD0\x96", "\xF0\x9F\x98\x80",
                                                "=", ";", "[", "]"};
    const std::vector<std::string> eols = {"\r\n", "\n", "\r"};
    // A fixed seed makes every run generate the same files and values, so a failure reproduces.
    std::mt19937 rng(20240611);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    // Appends between 0 and most pieces; with most set to 3, a file value has 0 to 3 pieces.
    auto bits = [&](const std::vector<std::string>& v, int most) {
        std::string out;
        for (int n = static_cast<int>(rng() % static_cast<unsigned>(most + 1)); n > 0; --n) out += pick(v);
        return out;
    };
    // Reads every section and key pair in a fixed order and records "<error>" for a value that
    // fails to decode, so snapshots compare even for files with malformed coded values.
    auto readAll = [&](TIniStore& ini) {
        std::vector<std::string> values;
        for (const auto& s : sections)
            for (const auto& k : keys) {
                try {
                    values.push_back(ini.ReadString(s, k, "<none>"));
                } catch (const Error&) {
                    values.push_back("<error>");
                }
            }
        return values;
    };
    TempDir dir;
    int written = 0;
    const int rounds = 500;
    for (int round = 0; round < rounds; ++round) {
        std::string content;
        // Each file has 0 to 7 lines. One line in three is a section header and the others are
        // keys with up to three value pieces, each ended by a randomly chosen line end.
        for (int n = static_cast<int>(rng() % 8); n > 0; --n) {
            content += (rng() % 3 == 0) ? "[" + pick(sections) + "]" : pick(keys) + "=" + bits(fileBits, 3);
            content += pick(eols);
        }
        // Dropping the last byte of a CR LF ending leaves a lone CR, so files ending in CR are
        // covered too.
        if (rng() % 3 == 0 && !content.empty()) content.pop_back();  // no line end at the end
        // Forms 0 and 1 keep the eight-bit bytes, form 2 writes little-endian UTF-16 and form 3
        // big-endian.
        const int form = static_cast<int>(rng() % 4);
        if (form >= 2) {
            // UTF-16 conversion needs valid UTF-8, so content with Windows-1252 bytes is converted
            // first.
            if (!text::IsValidUtf8(content)) content = text::Cp1252ToUtf8(content);
            content = Utf16(content, form == 3);
        }
        SCOPED_TRACE(testing::Message() << "round " << round << ", file " << testing::PrintToString(content));
        WriteFile(dir / "f.ini", content);
        TIniStore ini((dir / "f.ini").string());
        const std::string section = pick(sections), key = pick(keys), value = bits(valueBits, 4);
        SCOPED_TRACE(testing::PrintToString(value));
        std::vector<std::string> expected = readAll(ini);
        try {
            ini.WriteString(section, key, value);
        } catch (const Error&) {
            EXPECT_EQ(ReadFile(dir / "f.ini"), content);
            continue;
        }
        ++written;
        EXPECT_EQ(ini.ReadString(section, key, "<none>"), value);
        // Every pool pair that names the written section and key, after trimming and ASCII case
        // folding, now expects the new value. The index s * keys.size() + k matches the order
        // readAll uses.
        for (std::size_t s = 0; s < sections.size(); ++s)
            for (std::size_t k = 0; k < keys.size(); ++k)
                if (text::EqualsIgnoringAsciiCase(Trimmed(sections[s]), Trimmed(section)) &&
                    text::EqualsIgnoringAsciiCase(Trimmed(keys[k]), Trimmed(key)))
                    expected[s * keys.size() + k] = value;
        EXPECT_EQ(readAll(ini), expected);
    }
    // Refusals are for the rare file whose encoding a write would change.
    EXPECT_GT(written, rounds * 9 / 10) << written;
}

// Writing to an absent file creates it with CR LF line ends, and the second write appends after
// the first key.
TEST(IniStoreTest, WriteCreatesTheFileWithCrLf) {
    TempDir dir;
    TIniStore ini((dir / "Orvelin.ini").string());
    ini.WriteString("Tovenhall", "LastUpdateTest", "13.12.2026");
    ini.WriteString("Tovenhall", "Other", "x");
    EXPECT_EQ(ReadFile(dir / "Orvelin.ini"), "[Tovenhall]\r\nLastUpdateTest=13.12.2026\r\nOther=x\r\n");
    EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), "Orvelin.ini");  // no temporary left
}

TEST(IniStoreTest, WriteKeepsModeAndWritesThroughALink) {
#ifdef _WIN32
    KESTRUN_LINUX_ONLY("modes and symbolic links (mingw's std::filesystem makes no links)");
#else
    TempDir dir;
    WriteFile(dir / "real.ini", "[S]\nK=1\n");
    // The mode is owner read and write plus group read, so the later check can tell whether the
    // write kept it.
    fs::permissions(dir / "real.ini", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    fs::create_symlink("real.ini", dir / "link.ini");
    // The write goes through the link: the link stays a link, and the target gets the new content
    // while keeping its mode.
    TIniStore((dir / "link.ini").string()).WriteString("S", "K", "2");
    EXPECT_TRUE(fs::is_symlink(dir / "link.ini"));
    EXPECT_EQ(ReadFile(dir / "real.ini"), "[S]\nK=2\n");
    EXPECT_EQ(fs::status(dir / "real.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
}

// Each case must raise Error naming the file: a parent that is a plain file, a directory at the
// file's path, line breaks in a value or key, an equals sign in a key, a closing bracket in a
// section, and a value that is not UTF-8.
TEST(IniStoreTest, WriteErrorsNameTheFileAndLoseNothing) {
    TempDir dir;
    WriteFile(dir / "plain", "x");
    fs::create_directory(dir / "folder.ini");
    const std::string original = "[S]\r\nK=1\r\n";
    WriteFile(dir / "t.ini", original);
    struct Case {
        const char* name;
        fs::path file;
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"folder missing", dir / "plain" / "t.ini", "S", "K", "v"},
        {"a folder in the way", dir / "folder.ini", "S", "K", "v"},
        {"line break in the value", dir / "t.ini", "S", "K", "a\r\n[Evil]"},
        {"line break in the key", dir / "t.ini", "S", "K\nX", "v"},
        {"equals sign in the key", dir / "t.ini", "S", "K=X", "v"},
        {"bracket in the section", dir / "t.ini", "S]x", "K", "v"},
        {"value not UTF-8", dir / "t.ini", "S", "K", "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIniStore ini(c.file.string());
        try {
            ini.WriteString(c.section, c.key, c.value);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.file.string()), std::string::npos) << e.what();
        }
    }
    // None of the refused writes on t.ini changed it.
    EXPECT_EQ(ReadFile(dir / "t.ini"), original);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);  // plain, folder.ini, t.ini: no temporary file left behind
}

// Open and Close behave like a depth count: two Opens need two Closes before IsOpen turns false, a
// further Close leaves it closed, and the next Open opens it again.
TEST(IniStoreTest, OpenAndCloseNest) {
    TIniStore ini;
    ini.Open();
    ini.Open();
    ini.Close();
    EXPECT_TRUE(ini.IsOpen());
    ini.Close();
    EXPECT_FALSE(ini.IsOpen());
    ini.Close();  // one Close too many does no harm
    ini.Open();
    EXPECT_TRUE(ini.IsOpen());
}

// UTF-7 coding must round-trip each sample, including the empty string, a plus sign, a four-byte
// character, and tilde and backslash.
TEST(TextTest, Utf7RoundTripsAndCp1252Limits) {
    const char* samples[] = {"", "plain ASCII", "a+b", "Gr\xC3\xBC\xC3\x9F" "e", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80!",
                             "~\\ tilde and backslash"};
    for (const char* s : samples) {
        SCOPED_TRACE(s);
        EXPECT_EQ(text::Utf7ToUtf8(text::Utf8ToUtf7(s)), s);
    }
    // Utf8ToCp1252 gives the Windows-1252 bytes when every character has one, and nullopt
    // otherwise.
    EXPECT_EQ(text::Utf8ToCp1252("\xE2\x82\xAC\xC3\xBC"), std::optional<std::string>("\x80\xFC"));
    EXPECT_EQ(text::Utf8ToCp1252("\xD0\x96"), std::nullopt);
    EXPECT_FALSE(text::IsValidUtf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(text::IsValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(text::IsValidUtf8("\xE2\x82"));          // cut short
    // A leading UTF-8 byte-order mark is removed when decoding.
    EXPECT_EQ(text::DecodeUtf8OrCp1252("\xEF\xBB\xBF" "a"), "a");
}

}  // namespace
}  // namespace kestrun
