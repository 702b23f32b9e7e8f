// partial_body.h -- TPartialBody: a package's body on its way to the disk, kept under a hidden
// ".partial" name when its transfer is interrupted, so that the next run asks only for the rest.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/file.h"
#include "tools/http_client.h"

namespace kestrun {

// The file ".kestrun-<16 hex digits>.partial" in the target's folder (named by a digest of the
// target's name, so that a long name still makes a valid one): one header line with the address,
// the manifest's MD5 of the file, the server's validators and the announced total, then the body
// bytes as they came. The destructor removes it unless Keep() found it worth keeping.
//
// A kept body is offered again only to a request for the same address and the same manifest MD5,
// and only when its bytes stay within the request's cap; anything else is removed at once.
class TPartialBody {
public:
    // `cap`: what the whole body may hold (the package's bound from the manifest line).
    // `folder`: where the body waits when not in the target's folder ("" for that folder).
    TPartialBody(std::string url, std::string target, std::string md5, std::int64_t cap, const std::string& folder = "");
    ~TPartialBody();
    TPartialBody(const TPartialBody&) = delete;
    TPartialBody& operator=(const TPartialBody&) = delete;

    // The path of the partial body of `target`, in `folder` when one is given.
    static std::string PathFor(const std::string& target, const std::string& folder = "");

    // Bytes a kept body already holds (0: ask for everything), and the validator the rest must
    // still match ("If-Range").
    std::int64_t resumeFrom() const { return resumeFrom_; }
    const std::string& ifRange() const { return ifRange_; }
    // Drops what a kept body holds: the next request asks for everything.
    void Discard();

    // The head of a success reply, before its first body byte: a 206 that continues exactly
    // where the kept bytes end (same total, same validator) appends; a 200 starts over. Returns
    // the bytes the body holds before this reply's. Throws ResumeRefused for any other 206.
    std::int64_t Begin(const THttpReplyHead& head);
    void Write(const char* data, std::size_t n);
    // All bytes are in; the body can be read from path() at offset().
    void Close();

    const std::string& path() const { return path_; }
    std::int64_t offset() const { return headerBytes_; }

    // The transfer was interrupted: the file stays when the rest can be asked for later (the
    // server gave a validator and some bytes came).
    void Keep() { keep_ = true; }
    // The body was installed: it goes now, and a removal that fails throws kestrun::Error naming
    // it (a leftover must not outlast a run that reports success).
    void Remove();

private:
    void Load();  // a kept body for this request, else nothing
    void Start(const THttpReplyHead& head);
    void Fail(const std::string& cause) const;

    std::string url_, target_, md5_, path_;
    std::int64_t cap_ = 0;
    // Of the kept body, until Begin decides.
    std::int64_t resumeFrom_ = 0;
    std::int64_t keptTotal_ = -1;
    THttpValidators keptValidators_;
    std::string ifRange_;
    // Of the body being written.
    platform::NewFile fresh_;
    std::ofstream append_;
    bool begun_ = false;
    std::int64_t headerBytes_ = 0;
    std::int64_t bodyBytes_ = 0;
    bool hasValidator_ = false;
    bool keep_ = false;
    bool removed_ = false;
};

}  // namespace kestrun
