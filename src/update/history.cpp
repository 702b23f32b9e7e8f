// history.cpp -- TdmUpdate::LoadHistory: the change history from its archive on the primary server.
#include <zip.h>

#include <memory>

#include "platform/error.h"
#include "tools/http_client.h"
#include "update/dm_update.h"

namespace kestrun {

namespace {

// A history is a small document; these caps keep a broken or hostile server from filling memory.
constexpr std::int64_t kMaxHistoryArchive = 16 << 20;
constexpr zip_uint64_t kMaxHistoryDocument = 32 << 20;

[[noreturn]] void ReaderError(const std::string& url, const std::string& cause) {
    ThrowWithCause("Die Änderungshistorie " + url + " kann nicht gelesen werden", cause);
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

bool TdmUpdate::LoadHistory(std::ostream& s, std::string* why) {
    const std::string url = HistoryURL();
    std::string archive;
    try {
        TDisconnectGuard connection(*IdHTTP1);
        archive = IdHTTP1->Get(url, kMaxHistoryArchive, Compressed());
    } catch (const std::exception&) {
        if (why) *why = ServerLines(kPrimaryServer, CurrentErrorText());
        return false;
    }

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    std::unique_ptr<zip_t, ZipCloser> za(src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr);
    if (!za) {
        if (src) zip_source_free(src);
        std::string cause = zip_error_strerror(&error);
        zip_error_fini(&error);
        ReaderError(url, cause);
    }
    zip_error_fini(&error);
    // An empty body opens as an archive without entries.
    if (zip_get_num_entries(za.get(), 0) < 1) ReaderError(url, "Das Archiv enthält keinen Eintrag");
    zip_stat_t st;
    if (zip_stat_index(za.get(), 0, 0, &st) != 0) ReaderError(url, zip_strerror(za.get()));
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxHistoryDocument)
        ReaderError(url, "Das Dokument ist größer als " + std::to_string(kMaxHistoryDocument) + " Bytes");
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), 0, 0));
    if (!zf) ReaderError(url, zip_strerror(za.get()));
    std::string document;
    char buffer[1 << 16];
    for (;;) {
        zip_int64_t got = zip_fread(zf.get(), buffer, sizeof buffer);
        if (got < 0) ReaderError(url, zip_error_strerror(zip_file_get_error(zf.get())));
        if (got == 0) break;
        if (document.size() + static_cast<std::size_t>(got) > kMaxHistoryDocument)
            ReaderError(url, "Das Dokument ist größer als " + std::to_string(kMaxHistoryDocument) + " Bytes");
        document.append(buffer, static_cast<std::size_t>(got));
    }
    // Written only once the whole entry was read and its CRC checked.
    s.write(document.data(), static_cast<std::streamsize>(document.size()));
    return true;
}

}  // namespace kestrun
