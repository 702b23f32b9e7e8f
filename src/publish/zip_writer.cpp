// zip_writer.cpp -- one-entry ZIP packages written with libzip.
#include "publish/zip_writer.h"

#include <zip.h>

#include <filesystem>
#include <random>

#include "platform/error.h"
#include "platform/file.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

constexpr zip_uint32_t kDeflateLevel = 6;  // what "normal" means for Deflate; libzip's default is 9

bool IsAscii(const std::string& s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::string ZipErrorText(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

int Cancelled(zip_t*, void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }

// Writes the archive with the given method; libzip saves to a temporary file and renames it.
void Write(const std::string& file, const std::string& entryName, const std::string& packagePath,
           zip_int32_t method, zip_uint32_t unixMode, const std::atomic<bool>* cancel) {
    int code = 0;
    zip_t* za = zip_open(packagePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) throw Error("Paket " + packagePath + " kann nicht angelegt werden: " + ZipErrorText(code));
    auto fail = [&](const std::string& what) {
        std::string text = what + ": " + zip_strerror(za);
        zip_discard(za);
        throw Error(text);
    };
    // libzip asks between the chunks it writes, so a large file stops within a chunk.
    if (cancel && zip_register_cancel_callback_with_state(za, Cancelled, nullptr,
                                                          const_cast<std::atomic<bool>*>(cancel)) != 0) {
        fail("Paket " + packagePath + " kann nicht angelegt werden");
    }
    zip_source_t* src = zip_source_file(za, file.c_str(), 0, -1);
    if (!src) fail("Datei " + file + " kann nicht gelesen werden");
    zip_flags_t nameFlags = IsAscii(entryName) ? ZIP_FL_ENC_GUESS : ZIP_FL_ENC_UTF_8;
    zip_int64_t idx = zip_file_add(za, entryName.c_str(), src, nameFlags | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        zip_source_free(src);
        fail("Datei " + file + " kann nicht ins Paket " + packagePath + " aufgenommen werden");
    }
    auto index = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, index, method, method == ZIP_CM_STORE ? 0 : kDeflateLevel) != 0) {
        fail("Kompression für " + packagePath + " nicht einstellbar");
    }
    if (zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, unixMode << 16) != 0) {
        fail("Dateiattribute für " + packagePath + " nicht einstellbar");
    }
    if (zip_close(za) != 0) fail("Paket " + packagePath + " kann nicht geschrieben werden");
}

// Size of the compressed data of the archive's only entry.
zip_uint64_t CompressedSize(const std::string& packagePath) {
    int code = 0;
    zip_t* za = zip_open(packagePath.c_str(), ZIP_RDONLY, &code);
    if (!za) throw Error("Paket " + packagePath + " kann nicht gelesen werden: " + ZipErrorText(code));
    zip_stat_t st;
    zip_stat_init(&st);
    int rc = zip_stat_index(za, 0, 0, &st);
    zip_close(za);
    if (rc != 0 || !(st.valid & ZIP_STAT_COMP_SIZE)) throw Error("Paket " + packagePath + " ist unvollständig");
    return st.comp_size;
}

}  // namespace

void WriteSingleEntryZip(const std::string& file, const std::string& entryName, const std::string& packagePath,
                         const std::atomic<bool>* cancel) {
    std::error_code ec;
    auto status = fs::status(platform::PathFromUtf8(file), ec);
    if (ec || !fs::is_regular_file(status)) {
        throw Error("Datei " + file + " kann nicht gelesen werden" + (ec ? ": " + ec.message() : std::string()));
    }
    auto size = fs::file_size(platform::PathFromUtf8(file), ec);
    if (ec) throw Error("Datei " + file + " kann nicht gelesen werden: " + ec.message());
    // Regular file type bits with the permission bits, as Unix zip tools record them.
    zip_uint32_t mode = 0100000u | (static_cast<zip_uint32_t>(status.permissions()) & 07777u);

    // libzip writes through a temporary file named like the archive plus 7 characters, which a
    // package of a long file name would not fit; so the archive is made under a short name.
    const fs::path folder = platform::PathFromUtf8(packagePath).parent_path();
    const std::string workName = ".package-" + std::to_string(std::random_device{}()) + ".zip";
    const std::string work = platform::Utf8FromPath(folder / platform::PathFromUtf8(workName));
    try {
        if (size == 0) {
            Write(file, entryName, work, ZIP_CM_STORE, mode, cancel);
        } else {
            Write(file, entryName, work, ZIP_CM_DEFLATE, mode, cancel);
            // libzip keeps Deflate even when it grows the data; such files travel stored.
            if (CompressedSize(work) >= size) Write(file, entryName, work, ZIP_CM_STORE, mode, cancel);
        }
        fs::rename(platform::PathFromUtf8(work), platform::PathFromUtf8(packagePath), ec);
        if (ec) throw Error("Paket " + packagePath + " kann nicht geschrieben werden: " + ec.message());
    } catch (...) {
        fs::remove(platform::PathFromUtf8(work), ec);
        throw;
    }
}

}  // namespace kestrun
