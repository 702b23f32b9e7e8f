// http_fixture.h -- a throwaway certificate authority and a local HTTP/HTTPS server with faults.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrun::test {

// Certificates made once per test process with /usr/bin/openssl.
struct TestPki {
    std::string caFile;       // PEM of the CA that signed serverCert: put it into "CAFile"
    std::string otherCaFile;  // an unrelated CA, for the wrong-CA case
    std::string serverCert;   // for IP 127.0.0.1 and DNS localhost, signed by caFile's CA
    std::string serverKey;
    std::string otherServerCert;  // the same names, signed by otherCaFile's CA
    std::string otherServerKey;
    std::string elsewhereCert;  // signed by caFile's CA, but only for the name elsewhere.invalid
    std::string elsewhereKey;

    static const TestPki& Get();
};

// One request as the server received it.
struct ReceivedRequest {
    int connection = 0;  // connections are numbered from 1 in the order the server accepted them
    std::string path;    // as received, percent-escapes intact
    std::map<std::string, std::string> headers;  // names in lower case
};

// A python server on 127.0.0.1 (port chosen by the system) serving the files below `root`,
// stopped with the object. Faults are set per URL path, given as requested (escapes intact)
// or decoded:
//   "404", "500", "302"  that status (302 points elsewhere)
//   "cut"      announces the length, sends half, drops the connection
//   "stall"    sends the headers and a few bytes, then nothing until the server stops
//   "404stall" a 404 that announces a body, sends a few bytes of it, then nothing
//   "empty"    200 with an empty body
//   "slow"     the body in 4 KiB pieces, 50 ms apart
//   "drip"     the body 2 bytes a second
//   "throttle" the body in 2 KiB pieces, 100 ms apart (about 20 KB/s)
//   "chunked"  no announced length
//   "setcookie" a normal reply that sets the cookie "kestrun_test=crumb"
//   "endless"  200 without a length; the body never ends
//   "endlesslength" 200 announcing 1 TB; the body never ends
//   "bigheader" 200 whose header holds a line of 10 MiB
//   "cut80"    like "cut", at 80 % of the body
//   "norange"  Range is ignored: always the whole body with 200
//   "newetag"  the ETag changes on every request (If-Range never matches)
//   "badrange" a range request gets 206 with the whole body, labelled "bytes 0-..."
// Packages below root (".zip") come with a strong ETag and Last-Modified, and "Range: bytes=N-"
// (with a matching If-Range, if any) is answered 206 with the rest.
// Without a file and without ServeBytes, "cut", "stall", "slow", "chunked", "drip" and "throttle"
// send 200000 filler bytes.
class TestHttpServer {
public:
    struct Options {
        Options() = default;
        Options(std::string rootFolder, bool useTls = false, bool fromOtherCa = false, std::string maxVersion = "")
            : root(std::move(rootFolder)), tls(useTls), otherCa(fromOtherCa), tlsMaxVersion(std::move(maxVersion)) {}
        std::string root;
        bool tls = false;
        bool otherCa = false;        // certificate from TestPki's other CA
        std::string tlsMaxVersion;   // "1.1" for a server that speaks nothing newer
        bool otherHost = false;      // a trusted certificate, but for another host name
    };

    explicit TestHttpServer(Options options);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return port_; }
    std::string hostPort() const;                    // "127.0.0.1:PORT"
    std::string url(const std::string& path) const;  // scheme + hostPort + path (path begins with "/")

    void SetFault(const std::string& urlPath, const std::string& fault);
    void ClearFaults();  // fixed bodies from ServeBytes stay
    // Serves these bytes at urlPath instead of a file below root.
    void ServeBytes(const std::string& urlPath, const std::string& bytes);

    std::vector<std::string> Requests() const;  // paths in order of arrival
    std::vector<ReceivedRequest> RequestLog() const;
    // One per reply with a file below root: raw path, status and the body bytes sent.
    struct SentReply {
        std::string path;
        int status = 0;
        long long bytes = 0;
    };
    std::vector<SentReply> Sent() const;
    void ClearRequests();

    void Stop();

private:
    void WriteTable();

    Options options_;
    TempDir state_;
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
    std::map<std::string, std::string> faults_;
    std::map<std::string, std::string> bodies_;
    int bodyCount_ = 0;
};

}  // namespace kestrun::test
