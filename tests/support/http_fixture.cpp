// http_fixture.cpp -- the throwaway CA and the python HTTP/HTTPS test server.
#include "http_fixture.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrun::test {

namespace {

// Runs openssl in `cwd`, so the relative file names the callers pass land in that folder. A
// nonzero exit throws with openssl's stderr, naming the first argument as the subcommand.
void Openssl(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opts;
    opts.cwd = cwd;
    opts.timeout = std::chrono::seconds(60);
    ProcessResult r = RunProcess(argv, opts);
    if (r.exitCode != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

// Each key is a fresh P-256 EC key written without a passphrase (-nodes), so the test servers can
// load it directly.
const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// A server certificate "<name>-server.pem" for `altNames`, signed by the CA "<ca>-ca.pem".
void MakeServer(const std::string& dir, const std::string& ca, const std::string& name, const std::string& altNames,
                const std::string& serial) {
    // A key and signing request come first, then the CA signs with an extension file. The
    // subjectAltName in that file decides which host names the certificate fits.
    std::vector<std::string> csr{"req"};
    csr.insert(csr.end(), kNewKey.begin(), kNewKey.end());
    csr.insert(csr.end(), {"-keyout", name + "-server.key", "-out", name + "-server.csr", "-subj", "/CN=localhost"});
    Openssl(csr, dir);
    WriteFile(fs::path(dir) / (name + "-ext.cnf"),
              "subjectAltName=" + altNames + "\n"
              "basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n");
    Openssl({"x509", "-req", "-in", name + "-server.csr", "-CA", ca + "-ca.pem", "-CAkey", ca + "-ca.key",
             "-set_serial", serial, "-days", "7", "-extfile", name + "-ext.cnf", "-out", name + "-server.pem"},
            dir);
}

// A CA and a server certificate for 127.0.0.1/localhost signed by it, named after `prefix`.
void MakeCaAndServer(const std::string& dir, const std::string& prefix, const std::string& serial) {
    // EC keys keep the set-up fast; the validity is short because nothing outlives the process.
    std::vector<std::string> ca{"req", "-x509"};
    ca.insert(ca.end(), kNewKey.begin(), kNewKey.end());
    ca.insert(ca.end(), {"-keyout", prefix + "-ca.key", "-out", prefix + "-ca.pem", "-days", "7", "-subj",
                         "/CN=Kestrun " + prefix + " test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    Openssl(ca, dir);
    // The prefix names both the CA and the server certificate, so "main" gives main-server.pem
    // signed by main-ca.pem.
    MakeServer(dir, prefix, prefix, "IP:127.0.0.1,DNS:localhost", serial);
}

}  // namespace

// The statics make the certificates once per process, on the first call. The folder is static too,
// so the files last for the whole process. Order matters: "elsewhere" is signed with main's CA
// key, so "main" must be made first. Each certificate from one CA gets its own serial, 1001 and
// 1002 for main.
const TestPki& TestPki::Get() {
    static TempDir dir;
    static const TestPki pki = [] {
        MakeCaAndServer(dir.str(), "main", "1001");
        MakeCaAndServer(dir.str(), "other", "2002");
        MakeServer(dir.str(), "main", "elsewhere", "DNS:elsewhere.invalid", "1002");
        TestPki p;
        p.caFile = (dir / "main-ca.pem").string();
        p.serverCert = (dir / "main-server.pem").string();
        p.serverKey = (dir / "main-server.key").string();
        p.otherCaFile = (dir / "other-ca.pem").string();
        p.otherServerCert = (dir / "other-server.pem").string();
        p.otherServerKey = (dir / "other-server.key").string();
        p.elsewhereCert = (dir / "elsewhere-server.pem").string();
        p.elsewhereKey = (dir / "elsewhere-server.key").string();
        return p;
    }();
    return pki;
}

// Without a root, the server serves a folder inside its own state folder. The table is written
// before the process starts, so faults.tsv exists from the first request on.
TestHttpServer::TestHttpServer(Options options) : options_(std::move(options)) {
    if (options_.root.empty()) options_.root = (state_ / "root").string();
    fs::create_directories(options_.root);
    WriteTable();
    std::vector<std::string> argv{KESTRUN_PYTHON, SupportDir() + "/http_server.py", "--root", options_.root,
                                  "--state", state_.str()};
    if (options_.tls) {
        const TestPki& pki = TestPki::Get();
        std::string cert = pki.serverCert, key = pki.serverKey;
        // The later assignment wins: otherHost overrides otherCa when both are set. tlsMaxVersion
        // only takes effect together with tls.
        if (options_.otherCa) cert = pki.otherServerCert, key = pki.otherServerKey;
        if (options_.otherHost) cert = pki.elsewhereCert, key = pki.elsewhereKey;
        argv.insert(argv.end(), {"--cert", cert, "--key", key});
        if (!options_.tlsMaxVersion.empty()) argv.insert(argv.end(), {"--tls-max", options_.tlsMaxVersion});
    }
    process_ = std::make_unique<BackgroundProcess>(argv);
    std::string line = process_->ReadLine(std::chrono::seconds(30));
    // The first line must look like "PORT 40123", which gives port 40123. Anything else throws
    // with that line.
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("test server said: " + line);
    port_ = std::stoi(line.substr(5));
}

TestHttpServer::~TestHttpServer() { Stop(); }

std::string TestHttpServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TestHttpServer::url(const std::string& path) const {
    return std::string(options_.tls ? "https://" : "http://") + hostPort() + path;
}

// Setting a fault again for the same path replaces the old one. Every change rewrites the whole
// table.
void TestHttpServer::SetFault(const std::string& urlPath, const std::string& fault) {
    faults_[urlPath] = fault;
    WriteTable();
}

void TestHttpServer::ClearFaults() {
    faults_.clear();
    WriteTable();
}

// Each call writes a new numbered body file. A second call for the same path points that path at
// the newer file.
void TestHttpServer::ServeBytes(const std::string& urlPath, const std::string& bytes) {
    auto file = state_ / ("body-" + std::to_string(++bodyCount_));
    WriteFile(file, bytes);
    bodies_[urlPath] = HostPath(file);
    WriteTable();
}

// The server re-reads the table on every request; the rename makes each change appear whole.
void TestHttpServer::WriteTable() {
    // Each row has three tab-separated fields, path, fault and body file, with the unused one
    // empty. For example, SetFault("/a","cut") gives "/a\tcut\t\n". A path present in both maps
    // gets two rows.
    std::ostringstream out;
    for (const auto& [path, fault] : faults_) out << path << '\t' << fault << "\t\n";
    for (const auto& [path, body] : bodies_) out << path << "\t\t" << body << '\n';
    WriteFile(state_ / "faults.tsv.new", out.str());
    fs::rename(state_ / "faults.tsv.new", state_ / "faults.tsv");
}

// A "REQ <connection> <path>" line opens a request, and each following "H <name>: <value>" line
// adds a header to the latest one. "REQ 3 /a%20b.zip" gives connection 3 and path "/a%20b.zip".
// Header lines before any REQ, or without ": ", are dropped. A repeated header name keeps its last
// value.
std::vector<ReceivedRequest> TestHttpServer::RequestLog() const {
    std::vector<ReceivedRequest> log;
    std::ifstream in(state_ / "requests.log", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("REQ ", 0) == 0) {
            ReceivedRequest r;
            auto sp = line.find(' ', 4);
            r.connection = std::stoi(line.substr(4, sp - 4));
            r.path = line.substr(sp + 1);
            log.push_back(std::move(r));
        } else if (line.rfind("H ", 0) == 0 && !log.empty()) {
            auto colon = line.find(": ", 2);
            if (colon == std::string::npos) continue;
            std::string name = line.substr(2, colon - 2);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            log.back().headers[name] = line.substr(colon + 2);
        }
    }
    return log;
}

std::vector<std::string> TestHttpServer::Requests() const {
    std::vector<std::string> paths;
    for (const auto& r : RequestLog()) paths.push_back(r.path);
    return paths;
}

// Reads whitespace-separated records of four fields and discards the first one, the tag. Paths are
// read as single words. Reading ends at the first record that fails to parse.
std::vector<TestHttpServer::SentReply> TestHttpServer::Sent() const {
    std::vector<SentReply> out;
    std::ifstream in(state_ / "sent.log", std::ios::binary);
    std::string tag;
    SentReply r;
    while (in >> tag >> r.path >> r.status >> r.bytes) out.push_back(r);
    return out;
}

// The error_code overload ignores a missing file, so clearing twice, or before any request, works.
void TestHttpServer::ClearRequests() {
    std::error_code ec;
    fs::remove(state_ / "requests.log", ec);
    fs::remove(state_ / "sent.log", ec);
}

void TestHttpServer::Stop() {
    if (process_) process_->Stop();
    process_.reset();
}

}  // namespace kestrun::test
