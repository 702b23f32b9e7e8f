// publish_support.cpp -- helpers shared by the publishing tests.
#include "publish_support.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/error.h"

namespace kestrun::test {

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return ErrorText(e);
    }
    return "";
}

LoggedTools::LoggedTools() {
    tools.OnLogEvent = [this](const std::string& t, std::int32_t no, std::int32_t count) {
        log.push_back(t + "|" + std::to_string(no) + "|" + std::to_string(count));
    };
}

ZipView InspectPackage(const std::string& zip) {
    TempDir scratch;
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "infos = z.infolist()\n"
        "assert len(infos) == 1, 'entries: %d' % len(infos)\n"
        "i = infos[0]\n"
        "open(sys.argv[2], 'wb').write(z.read(i))\n"
        "sys.stdout.buffer.write(('%d|%d|%o|' % (i.compress_type, 1 if i.flag_bits & 0x800 else 0,"
        " i.external_attr >> 16)).encode() + i.filename.encode('utf-8'))\n";
    const std::string out = (scratch / "content").string();
    ProcessResult r = RunProcess({KESTRUN_PYTHON, "-c", script, zip, out});
    ZipView v;
    EXPECT_EQ(r.exitCode, 0) << zip << ": " << r.err;
    if (r.exitCode != 0) return v;
    std::istringstream in(r.out);
    std::string field;
    std::getline(in, field, '|');
    v.method = std::stoi(field);
    std::getline(in, field, '|');
    v.utf8Flag = field == "1";
    std::getline(in, field, '|');
    v.mode = static_cast<unsigned>(std::stoul(field, nullptr, 8));
    std::getline(in, v.name);
    v.content = ReadFile(out);
    v.unzipOk = RunProcess({"/usr/bin/unzip", "-tqq", zip}).exitCode == 0;
    return v;
}

Files Snapshot(const fs::path& folder) {
    Files files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        const std::string content = ReadFile(e.path());
        files[fs::relative(e.path(), folder).generic_string()] = {
            content.size(), std::hash<std::string>{}(content), e.status().permissions() & fs::perms::all};
    }
    return files;
}

}  // namespace kestrun::test
