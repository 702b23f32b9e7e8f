// zip_maker.cpp -- archives for the tests, written with libzip.
#include "zip_maker.h"

#include <openssl/evp.h>
#include <zip.h>

#include "platform/file.h"

#include <algorithm>
#include <stdexcept>

namespace kestrun::test {

// Builds test archives with libzip, along with the MD5 and folder-listing helpers that the tests
// compare against. WriteZip adds each ZipEntrySpec in order, chooses stored or deflated
// compression, and records either Unix mode bits or a DOS attribute. ZipBytes writes the archive
// into a temporary folder and returns its bytes, so that tests can damage or patch them. Entry
// names go to libzip unchanged, which is how hostile names such as "../x" end up in the archive.
void WriteZip(const fs::path& file, const std::vector<ZipEntrySpec>& entries) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    int code = 0;
    zip_t* za = zip_open(platform::Utf8FromPath(file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        zip_int64_t idx;
        // Only a trailing slash makes a folder entry. A name like "win\\" goes in as a zero-length
        // file entry.
        if (!e.name.empty() && e.name.back() == '/') {
            idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip reads this buffer only when the archive is written at zip_close, so e.data
            // has to stay alive until then.
            zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            // When the add fails, the source still belongs to the caller and has to be freed here.
            if (idx < 0) zip_source_free(src);
        }
        if (idx < 0) throw std::runtime_error("cannot add " + e.name + ": " + zip_strerror(za));
        auto i = static_cast<zip_uint64_t>(idx);
        zip_set_file_compression(za, i, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        if (e.unixMode)
            zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                             ((*e.unixMode & 0170000u) ? *e.unixMode : 0100000u | *e.unixMode) << 16);
        else
            zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0x20);
    }
    // The entries are compressed and written only here. If that fails, the handle is still open,
    // and zip_discard releases it.
    if (zip_close(za) != 0) {
        std::string why = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("zip_close failed: " + why);
    }
}

std::string ZipBytes(const std::vector<ZipEntrySpec>& entries) {
    TempDir dir;
    WriteZip(dir / "a.zip", entries);
    return ReadFile(dir / "a.zip");
}

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    // Each digest byte becomes two upper-case digits, high nibble first.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::vector<std::string> ListFolder(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kestrun::test
