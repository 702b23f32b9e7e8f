// digest_test.cpp -- MD5 and SHA-256 of bytes, of chunks and of files against md5sum and
// sha256sum, and the two hex spellings.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/digest.h"
#include "platform/error.h"
#include "test_support.h"

namespace kestrun {
namespace {

using test::TempDir;
using test::WriteFile;

// Several read blocks' worth, not a multiple of the block, with every byte value.
std::string Bytes() {
    std::string bytes(300 * 1024 + 77, '\0');
    std::uint32_t x = 7;
    for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return bytes;
}

TEST(DigestTest, BytesChunksAndFilesAgreeWithTheSystemTools) {
    TempDir dir;
    const std::string bytes = Bytes();
    WriteFile(dir / "data.bin", bytes);
    struct Case {
        DigestKind kind;
        const char* tool;
        const char* ofEmpty;
    };
    const Case cases[] = {
        {DigestKind::Md5, "/usr/bin/md5sum", "d41d8cd98f00b204e9800998ecf8427e"},
        {DigestKind::Sha256, "/usr/bin/sha256sum", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        auto r = test::RunProcess({c.tool, (dir / "data.bin").string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string expected = r.out.substr(0, r.out.find(' '));

        EXPECT_EQ(HexLower(FileDigestOf(c.kind, (dir / "data.bin").string())), expected);
        EXPECT_EQ(HexLower(c.kind == DigestKind::Md5 ? Md5(bytes) : Sha256(bytes)), expected);
        // Chunks of uneven sizes, an empty one among them.
        TDigest chunked(c.kind);
        for (std::size_t at = 0, n = 0; at < bytes.size(); at += n, n = n * 2 + 1)
            chunked.Update(std::string_view(bytes).substr(at, n));
        EXPECT_EQ(HexLower(chunked.Final()), expected);

        TDigest empty(c.kind);
        EXPECT_EQ(HexLower(empty.Final()), c.ofEmpty);
        EXPECT_THROW(FileDigestOf(c.kind, (dir / "missing").string()), Error);
        EXPECT_THROW(FileDigestOf(c.kind, dir.str()), Error);  // a folder is no empty file
    }
}

TEST(DigestTest, HexSpellings) {
    const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
    EXPECT_EQ(HexUpper(bytes), "00017F80ABFF");
    EXPECT_EQ(HexLower(bytes), "00017f80abff");
    EXPECT_EQ(HexUpper(""), "");
}

}  // namespace
}  // namespace kestrun
