// zip_writer.cpp -- one-entry ZIP packages written with libzip, hashed from the bytes they hold.
#include "publish/zip_writer.h"

#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

constexpr zip_uint32_t kDeflateLevel = 6;  // what "normal" means for Deflate; libzip's default is 9
// A file still changing after this many reads is refused rather than published half old, half new.
constexpr int kReadAttempts = 3;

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

std::string SystemText(int err) { return std::error_code(err, std::generic_category()).message(); }

// The file as libzip reads it: every byte handed over also goes into the MD5, so the digest and
// the size describe exactly what the entry holds.
class HashingSource {
public:
    HashingSource(std::string path, std::time_t mtime, const std::function<bool()>& cancelled)
        : path_(std::move(path)), mtime_(mtime), cancelled_(cancelled) {
        zip_error_init(&error_);
    }
    ~HashingSource() {
        if (file_) std::fclose(file_);
        zip_error_fini(&error_);
    }
    HashingSource(const HashingSource&) = delete;
    HashingSource& operator=(const HashingSource&) = delete;

    static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<HashingSource*>(self)->Handle(data, len, cmd);
    }

    bool changed() const { return changed_; }
    std::uint64_t count() const { return count_; }
    std::string Md5Hex() const {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned i = 0; i < digestLen_; ++i) {
            out += kHex[digest_[i] >> 4];
            out += kHex[digest_[i] & 0x0F];
        }
        return out;
    }

private:
    zip_int64_t Fail(int code, int sys) {
        zip_error_set(&error_, code, sys);
        return -1;
    }

    zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                file_ = platform::OpenForReading(path_);
                if (!file_) return Fail(ZIP_ER_OPEN, errno);
                if (const auto ec = platform::StateOf(file_, atOpen_)) return Fail(ZIP_ER_OPEN, ec.value());
                ctx_.reset(EVP_MD_CTX_new());
                if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) return Fail(ZIP_ER_MEMORY, 0);
                count_ = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                if (cancelled_ && cancelled_()) return Fail(ZIP_ER_CANCELLED, 0);
                const std::size_t n = std::fread(data, 1, static_cast<std::size_t>(len), file_);
                if (n < len && std::ferror(file_)) return Fail(ZIP_ER_READ, errno != 0 ? errno : EIO);
                EVP_DigestUpdate(ctx_.get(), data, n);
                count_ += n;
                return static_cast<zip_int64_t>(n);
            }
            case ZIP_SOURCE_CLOSE: {
                platform::FileState atClose;
                changed_ = platform::StateOf(file_, atClose) || !(atOpen_ == atClose) || count_ != atClose.size;
                EVP_DigestFinal_ex(ctx_.get(), digest_, &digestLen_);
                std::fclose(file_);
                file_ = nullptr;
                return 0;
            }
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->mtime = mtime_;
                st->valid = ZIP_STAT_MTIME;
                // The size at this moment lets libzip choose the archive's format; the headers
                // take the count of the bytes actually read.
                platform::FileState now;
                if (!(file_ ? platform::StateOf(file_, now) : platform::StateOf(path_, now))) {
                    st->size = now.size;
                    st->valid |= ZIP_STAT_SIZE;
                }
                return sizeof(*st);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, len);
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                return Fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    struct CtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };

    std::string path_;
    std::time_t mtime_;
    const std::function<bool()>& cancelled_;
    zip_error_t error_;
    std::FILE* file_ = nullptr;
    platform::FileState atOpen_;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
    unsigned char digest_[EVP_MAX_MD_SIZE] = {};
    unsigned digestLen_ = 0;
    std::uint64_t count_ = 0;
    bool changed_ = false;
};

struct Written {
    PackedContent content;
    zip_uint64_t compressed = 0;
    bool changed = false;  // the file changed while it was read
};

// Whether Deflate may pay: a few blocks across the file, each deflated as the package would be.
// A file none of whose samples shrinks (packed, encrypted, media) is stored at once, where it
// would otherwise be deflated in full only to be written once more stored.
constexpr std::uint64_t kSampleBytes = 64 * 1024;
bool SamplesShrink(const std::string& file, std::uint64_t size) {
    if (size <= 4 * kSampleBytes) return true;  // a small file is tried whole
    std::FILE* f = platform::OpenForReading(file);
    if (!f) return true;  // the packing itself reports what is wrong
    std::vector<unsigned char> in(kSampleBytes), out(compressBound(kSampleBytes));
    std::uint64_t sampled = 0, packed = 0;
    bool readable = true;
    for (const std::uint64_t at : {std::uint64_t{0}, size / 2, size - kSampleBytes}) {
        if (platform::SeekTo(f, at) != 0 || std::fread(in.data(), 1, in.size(), f) != in.size()) {
            readable = false;
            break;
        }
        uLongf outLen = static_cast<uLongf>(out.size());
        if (compress2(out.data(), &outLen, in.data(), static_cast<uLong>(in.size()), kDeflateLevel) != Z_OK) {
            readable = false;
            break;
        }
        sampled += in.size();
        packed += outLen;
    }
    std::fclose(f);
    // Stored entries carry no overhead of their own; a gain under 2 % is not worth the inflating.
    return !readable || packed * 100 < sampled * 98;
}

// libzip fills the masks it checks a source's abilities against on its first open, without a lock;
// a second thread opening at that moment sees a writable file as read-only ("Read-only archive").
// One open of a writable source before any worker opens settles them.
void SettleLibzip() {
    static std::once_flag once;
    std::call_once(once, [] {
        zip_error_t error;
        zip_error_init(&error);
        if (zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error)) {
            if (zip_t* za = zip_open_from_source(src, 0, &error)) {
                zip_discard(za);
            } else {
                zip_source_free(src);
            }
        }
        zip_error_fini(&error);
    });
}

// Writes the archive with the given method; libzip saves to a temporary file and renames it.
Written Write(const std::string& file, const std::string& entryName, const std::string& packagePath,
              zip_int32_t method, zip_uint32_t unixMode, std::time_t mtime, const std::function<bool()>& cancelled) {
    SettleLibzip();
    int code = 0;
    zip_t* za = zip_open(packagePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) throw Error("Paket " + packagePath + " kann nicht angelegt werden: " + ZipErrorText(code));
    auto fail = [&](const std::string& what) {
        std::string text = what + ": " + zip_strerror(za);
        zip_discard(za);
        throw Error(text);
    };
    HashingSource source(file, mtime, cancelled);
    zip_source_t* src = zip_source_function(za, HashingSource::Callback, &source);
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

    Written w;
    w.content = {source.Md5Hex(), source.count()};
    w.changed = source.changed();
    if (w.changed) return w;
    za = zip_open(packagePath.c_str(), ZIP_RDONLY, &code);
    if (!za) throw Error("Paket " + packagePath + " kann nicht gelesen werden: " + ZipErrorText(code));
    zip_stat_t st;
    zip_stat_init(&st);
    int rc = zip_stat_index(za, 0, 0, &st);
    zip_close(za);
    if (rc != 0 || !(st.valid & ZIP_STAT_COMP_SIZE)) throw Error("Paket " + packagePath + " ist unvollständig");
    w.compressed = st.comp_size;
    return w;
}

}  // namespace

PackedContent WriteSingleEntryZip(const std::string& file, const std::string& entryName,
                                  const std::string& packagePath, const std::function<bool()>& cancelled) {
    platform::FileState st;
    if (const auto ec = platform::StateOf(file, st)) {
        throw Error("Datei " + file + " kann nicht gelesen werden: " + SystemText(ec.value()));
    }
    // Regular file type bits with the permission bits, as Unix zip tools record them.
    const zip_uint32_t mode = 0100000u | (st.mode & 07777u);
    const auto mtime = static_cast<std::time_t>(st.modifiedNs / 1000000000);

    // libzip writes through a temporary file named like the archive plus 7 characters, which a
    // package of a long file name would not fit; so the archive is made under a short name.
    const fs::path folder = platform::PathFromUtf8(packagePath).parent_path();
    const std::string workName = ".package-" + std::to_string(std::random_device{}()) + ".zip";
    const std::string work = platform::Utf8FromPath(folder / platform::PathFromUtf8(workName));
    std::error_code ec;
    try {
        // An empty file is stored, and one whose samples do not shrink; Deflate is kept only
        // where it makes the data smaller.
        zip_int32_t method = st.size == 0 || !SamplesShrink(file, st.size) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        Written w;
        for (int changes = 0;;) {
            w = Write(file, entryName, work, method, mode, mtime, cancelled);
            if (w.changed) {
                if (++changes == kReadAttempts)
                    throw Error("Die Datei " + file + " ändert sich, während sie gepackt wird (" +
                                std::to_string(kReadAttempts) + " Versuche)");
                continue;
            }
            if (method == ZIP_CM_DEFLATE && (w.content.size == 0 || w.compressed >= w.content.size)) {
                method = ZIP_CM_STORE;
                continue;
            }
            break;
        }
        fs::rename(platform::PathFromUtf8(work), platform::PathFromUtf8(packagePath), ec);
        if (ec) throw Error("Paket " + packagePath + " kann nicht geschrieben werden: " + ec.message());
        return w.content;
    } catch (...) {
        fs::remove(platform::PathFromUtf8(work), ec);
        throw;
    }
}

}  // namespace kestrun
