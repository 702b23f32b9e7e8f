// update_state.cpp -- the updater's state file in the local root.
#include "update/update_state.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/manifest.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/os.h"

namespace kestrun {

namespace {

// Sequence accepts a file only if it starts with this header line followed by a line beginning
// with kSequenceField, and SetSequence writes exactly that shape, so both must change together.
constexpr const char* kHeader = "kestrun update state 1";
constexpr const char* kSequenceField = "UpdateSequence=";
// The file holds two short lines; anything larger is not ours.
constexpr std::size_t kMaxStateBytes = 4096;

}  // namespace

// Accepts only ASCII digits, at least one of them, and checks for overflow before each multiply.
// For value 1844674407370955161, digit 5 still fits and gives UINT64_MAX, but digit 6 throws
// because (UINT64_MAX - 6) / 10 is 1844674407370955160. Signs, spaces and a stray "\r" all throw.
std::uint64_t ParseStoredSequence(const std::string& text, const std::string& where) {
    std::uint64_t value = 0;
    bool any = false;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10)
            throw Error(std::string("UpdateSequence in ") + where + " ist keine Zahl: \"" + text + "\"");
        value = value * 10 + digit;
        any = true;
    }
    if (!any) throw Error(std::string("UpdateSequence in ") + where + " ist leer");
    return value;
}

TUpdateState::TUpdateState(std::string localRoot) : localRoot_(std::move(localRoot)) {}

std::string TUpdateState::path() const { return LocalPathOf(localRoot_, std::string("\\") + kUpdateStateName); }

std::optional<std::uint64_t> TUpdateState::Sequence() const {
    const std::string file = path();
    std::error_code ec;
    // A missing file means no publication has been accepted yet, so it yields nullopt. A failure
    // to even check whether the file exists throws instead, so it is never mistaken for a missing
    // file.
    const bool exists = std::filesystem::exists(platform::PathFromUtf8(file), ec);
    if (ec) ThrowWithCause("Der Zustand des Updaters " + file + " kann nicht gelesen werden", ec.message());
    if (!exists) return std::nullopt;
    std::ifstream in(platform::PathFromUtf8(file), std::ios::binary);
    if (!in) throw Error("Der Zustand des Updaters " + file + " kann nicht gelesen werden");
    // Reads at most kMaxStateBytes. A file that fills the buffer without reaching end of file, so
    // any file of 4096 bytes or more, fails the eof test below and is reported as damaged rather
    // than cut short.
    std::string bytes(kMaxStateBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw Error("Der Zustand des Updaters " + file + " kann nicht gelesen werden");
    const std::string expectedStart = std::string(kHeader) + "\n" + kSequenceField;
    if (!in.eof() || !bytes.starts_with(expectedStart) || !bytes.ends_with("\n"))
        throw Error("Der Zustand des Updaters " + file + " ist beschädigt");
    // Drops the single final newline, so "...\nUpdateSequence=42\n" leaves "42" after the prefix.
    // An extra newline or a "\r" before it stays in the text, and the parser rejects it.
    bytes.pop_back();
    return ParseStoredSequence(bytes.substr(expectedStart.size()), file);
}

void TUpdateState::SetSequence(std::uint64_t sequence) {
    platform::ReplaceFileContent(path(),
                                 std::string(kHeader) + "\n" + kSequenceField + std::to_string(sequence) + "\n");
}

}  // namespace kestrun
