// ftp_fixture.cpp -- the python FTP test server.
#include "ftp_fixture.h"

#include <fstream>
#include <stdexcept>

#include "http_fixture.h"

namespace kestrun::test {

TestFtpServer::TestFtpServer() : TestFtpServer(Options{}) {}

// Builds the ftp_server.py command line from the options and starts it. The server's first output
// line must be its port number, or the constructor throws with that line.
TestFtpServer::TestFtpServer(Options options) {
    // An empty Options::home gives a fresh folder inside state_, so it goes away with the object.
    // A given home is served as it is.
    home_ = options.home.empty() ? state_ / "home" : options.home;
    log_ = state_ / "commands.log";
    fs::create_directories(home_);
    std::vector<std::string> argv{KESTRUN_PYTHON, SupportDir() + "/ftp_server.py", "--root", home_.string(),
                                  "--user", user(), "--password", password(), "--log", log_.string()};
    // Either TLS option passes the certificate and key signed by TestPki's main CA, and requireTls
    // adds its own flag on top.
    if (options.tls || options.requireTls) {
        const TestPki& pki = TestPki::Get();
        argv.insert(argv.end(), {"--cert", pki.serverCert, "--key", pki.serverKey});
    }
    if (options.requireTls) argv.push_back("--require-tls");
    if (options.noMlsd) argv.push_back("--no-mlsd");
    if (options.stallRetr) argv.push_back("--stall-retr");
    if (options.echoPass) argv.push_back("--echo-pass");
    // refuseTimes is passed only together with a refuse name.
    if (!options.refuse.empty())
        argv.insert(argv.end(), {"--refuse", options.refuse, "--refuse-times", std::to_string(options.refuseTimes)});
    if (options.diskFullAt > 0) argv.insert(argv.end(), {"--disk-full-at", std::to_string(options.diskFullAt)});
    process_ = std::make_unique<BackgroundProcess>(argv);
    std::string line = process_->ReadLine(std::chrono::seconds(30));
    // std::stoi accepts leading digits, so "2121" and "2121 ready" both give 2121. A line with no
    // leading number throws.
    try {
        port_ = std::stoi(line);
    } catch (const std::exception&) {
        throw std::runtime_error("ftp_server.py did not report its port: '" + line + "'");
    }
}

TestFtpServer::~TestFtpServer() { Stop(); }

// After the first call process_ is null, so a second Stop, or the destructor after Stop, does
// nothing more.
void TestFtpServer::Stop() {
    if (process_) process_->Stop();
    process_.reset();
}

// Reads the log afresh on each call, one entry per line. A missing log file gives an empty list.
std::vector<std::string> TestFtpServer::Commands() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> TestFtpServer::Arguments(const std::string& verb) const {
    std::vector<std::string> out;
    for (const auto& c : Commands()) {
        // rfind at position 0 is a prefix test. With verb "STOR", "STOR /a.zip" yields "/a.zip"
        // and a bare "STOR" yields "". "STORED /x" matches neither, because the space must follow
        // the verb directly.
        if (c.rfind(verb + " ", 0) == 0) out.push_back(c.substr(verb.size() + 1));
        else if (c == verb) out.push_back("");
    }
    return out;
}

// Opening with trunc empties the file and the temporary closes at once, so Commands() returns only
// what is logged afterwards.
void TestFtpServer::ClearCommands() { std::ofstream(log_, std::ios::trunc); }

}  // namespace kestrun::test
