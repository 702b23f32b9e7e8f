// ini_store.h -- TIniStore: an INI file read and written in place, line by line.
#pragma once

#include <string>

namespace kestrun {

// Private-profile semantics: section and key names match without regard to case; an absent
// key gives the caller's default; a present key with an empty value gives "". The file may be
// UTF-16 (with byte-order mark), UTF-8 or Windows-1252. WriteString changes the one line it
// concerns and leaves every other byte of the file as it was (in its own encoding); what it
// writes reads back as written, and no other key reads differently afterwards.
class TIniStore {
public:
    TIniStore() = default;
    explicit TIniStore(std::string fileName) : FileName(std::move(fileName)) {}

    std::string FileName;

    // Nest by a count: the file is attached at the first Open and released at the last Close.
    void Open();
    void Close() noexcept;
    bool IsOpen() const { return openCount_ > 0; }

    std::string ReadString(const std::string& section, const std::string& key, const std::string& def);
    // Creates the file, the section and the key as needed; throws kestrun::Error when the file
    // cannot be written.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);

private:
    int openCount_ = 0;
};

// Open for as long as the guard lives, however the work with the file ends.
class TIniSession {
public:
    explicit TIniSession(TIniStore& ini) : ini_(ini) { ini_.Open(); }
    ~TIniSession() { ini_.Close(); }
    TIniSession(const TIniSession&) = delete;
    TIniSession& operator=(const TIniSession&) = delete;

private:
    TIniStore& ini_;
};

}  // namespace kestrun
