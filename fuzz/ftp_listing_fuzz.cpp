// ftp_listing_fuzz.cpp -- fuzz target: the FTP listing parsers (MLSD and LIST). Each name they
// give is a non-empty part of one line of the listing, without a line break.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "publish/ftp_client.h"

namespace {

void CheckItems(const std::vector<kestrun::TFtpListItem>& items, const std::string& text, const char* parser) {
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    KESTRUN_FUZZ_CHECK(items.size() <= lines, std::string(parser) + ": more names than lines");
    for (const auto& item : items) {
        KESTRUN_FUZZ_CHECK(!item.name.empty(), std::string(parser) + ": an empty name");
        KESTRUN_FUZZ_CHECK(item.name.find('\n') == std::string::npos, std::string(parser) + ": a line break in " + item.name);
        KESTRUN_FUZZ_CHECK(text.find(item.name) != std::string::npos, std::string(parser) + ": a name not in the listing");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto mlsd = kestrun::TFtpClient::ParseMlsd(text);
    CheckItems(mlsd, text, "MLSD");
    for (const auto& item : mlsd) {
        // The name is everything after the facts and their blank, blanks included.
        KESTRUN_FUZZ_CHECK(text.find(" " + item.name) != std::string::npos, "MLSD: the name lost its blanks");
    }
    CheckItems(kestrun::TFtpClient::ParseList(text), text, "LIST");
    return 0;
}
