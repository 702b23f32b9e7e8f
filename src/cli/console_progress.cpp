// console_progress.cpp -- ConsoleProgress: the redrawn line, its fitting and the smoothed rate.
#include "cli/console_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrun::cli {

namespace {

// Redraws closer together than this are skipped while a line stands, which gives the header's
// limit of ten redraws a second.
constexpr auto kDrawInterval = std::chrono::milliseconds(100);
// The rate follows the last few seconds: steady enough to read, quick enough to follow the link.
constexpr double kRateSeconds = 3.0;

// Converts any clock duration to fractional seconds, for the rate and the summary.
double Seconds(ConsoleProgress::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Columns a UTF-8 text takes: one per character.
std::size_t Width(const std::string& s) {
    std::size_t n = 0;
    // Each byte that is not a UTF-8 continuation byte (10xxxxxx) starts a character, so "Prüf" is
    // 5 bytes but 4 columns.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The last `columns` characters of s.
std::string Tail(const std::string& s, std::size_t columns) {
    std::size_t start = s.size();
    // Walks back from the end counting lead bytes, so the cut never falls inside a character; more
    // columns than the text has return all of it.
    for (std::size_t taken = 0; start > 0 && taken < columns;) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) ++taken;
    }
    return s.substr(start);
}

// The first `columns` characters of s.
std::string Head(const std::string& s, std::size_t columns) {
    std::size_t end = 0, taken = 0;
    while (end < s.size()) {
        if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80) {
            // Stops at the lead byte of character columns+1, so the continuation bytes of the last
            // kept character stay with it.
            if (taken == columns) break;
            ++taken;
        }
        ++end;
    }
    return s.substr(0, end);
}

// head followed by path in `columns`: the path loses its start first, so the file name stays.
std::string Fit(const std::string& head, const std::string& path, std::size_t columns) {
    if (Width(head) + Width(path) <= columns) return head + path;
    const std::string ellipsis = "…";
    // Columns of the last backslash and what follows it, plus one for the ellipsis; with no
    // backslash, rfind's npos + 1 wraps to 0 and this is the whole path plus one. Example:
    // "\dir\sub\file.txt" gives 10, and "\file.txt" is 9 of them.
    const std::size_t name = Width(path) - Width(path.substr(0, path.rfind('\\') + 1)) + 1;
    // When head, ellipsis and name fit, as much of the path's end as the room allows follows.
    // Example: head 40, path 17, columns 50: 57 does not fit, 40 + 1 + 10 = 51 does not either, so
    // this branch is skipped.
    if (Width(head) + 1 + name <= columns) return head + ellipsis + Tail(path, columns - Width(head) - 1);
    // Otherwise the joined text is cut at its end, so the name loses its end first and then the
    // head does.
    return Head(head + ellipsis + Tail(path, name), columns);
}

// Trailing blanks and line ends are stripped so that a text never moves the cursor off the redrawn
// line.
std::string TrimEnd(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

}  // namespace

ConsoleProgress::ConsoleProgress(std::ostream& out, bool terminal, int columns, Verbosity verbosity)
    : out_(out), terminal_(terminal), columns_(columns > 0 ? columns : 80), verbosity_(verbosity) {}

// Wipes a standing line if the object goes while one is drawn.
ConsoleProgress::~ConsoleProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearLocked();
}

std::string ConsoleProgress::Bytes(double n) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Divides until below 1024 or at TiB, the largest unit: 1536 gives "1.5 KiB", while 512 gives
    // "512 B" without decimals.
    while (n >= 1024 && unit < 4) {
        n /= 1024;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", n, units[unit]);
    return buf;
}

std::string ConsoleProgress::Duration(double seconds) {
    // Negative times count as 0 and are rounded to whole seconds: 3725 s gives "1:02:05", 65 s
    // gives "1:05".
    const auto s = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

void ConsoleProgress::Text(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After Finish a text neither prints nor counts.
    if (finished_) return;
    text_ = TrimEnd(text);
    // Only texts before the first Install count as checked files for the summary.
    if (!installing_) ++checked_;
    if (verbosity_ == Verbosity::Quiet) return;
    // Without a terminal each text stands on its own line and nothing is redrawn.
    if (!terminal_) {
        out_ << text_ << std::endl;
        return;
    }
    DrawLocked(false);
}

void ConsoleProgress::Install(std::int32_t no, std::int32_t count, std::int64_t size, std::int64_t before,
                              std::int64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    // Only the first Install starts the rate clock; lastDone_ starts at the bytes already
    // installed, so the smoothed rate counts only bytes moved from then on.
    if (!installing_) {
        installing_ = true;
        firstByte_ = Clock::now();
        lastSample_ = firstByte_;
        lastDone_ = static_cast<double>(before);
    }
    fileNo_ = no;
    fileCount_ = count;
    fileSize_ = size;
    before_ = before;
    total_ = total;
    // A new file starts its transfer afresh: this is the only place fraction_ goes back.
    transferMax_ = 0;
    fraction_ = 0;
}

void ConsoleProgress::TransferMax(std::int64_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    transferMax_ = max;
    // A transfer ends by setting position and size to 1: the file is in.
    if (max == 1 && installing_) fraction_ = 1;
    // Redraws only on a terminal, not with -q and not after the summary; the throttle in
    // DrawLocked keeps frequent calls cheap.
    if (terminal_ && verbosity_ != Verbosity::Quiet && !finished_) DrawLocked(false);
}

void ConsoleProgress::TransferCount(std::int64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a transfer with a size above 1 moves the fraction, which only grows and stops at 1: 300
    // of 1200 bytes gives 0.25.
    if (installing_ && transferMax_ > 1)
        fraction_ = std::max(fraction_, std::min(1.0, static_cast<double>(count) / static_cast<double>(transferMax_)));
    if (terminal_ && verbosity_ != Verbosity::Quiet && !finished_) DrawLocked(false);
}

void ConsoleProgress::Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (verbosity_ == Verbosity::Quiet || finished_) return;
    // The redrawn line is wiped so the note starts at column 0; the next step draws the line again
    // below it.
    ClearLocked();
    out_ << TrimEnd(line) << std::endl;
}

void ConsoleProgress::Detail(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (verbosity_ != Verbosity::Verbose || finished_) return;
    ClearLocked();
    out_ << line << std::endl;
    // Draws again at once, since the clear reset drawn_ and the throttle skips only while a line
    // stands.
    if (terminal_) DrawLocked(false);
}

void ConsoleProgress::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearLocked();
}

void ConsoleProgress::Finish(bool completed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The summary replaces the redrawn line, and finished_ then blocks every later report.
    ClearLocked();
    finished_ = true;
    if (verbosity_ == Verbosity::Quiet) return;
    const double done = DoneLocked();
    if (installing_) {
        const double seconds = Seconds(Clock::now() - firstByte_);
        if (completed) {
            out_ << fileCount_ << (fileCount_ == 1 ? " file" : " files") << " updated, "
                 << Bytes(static_cast<double>(total_)) << " in " << Duration(seconds);
        } else {
            // The current file counts as done only once its fraction reached 1: file 4 of 10 at
            // 0.5 gives "3 of 10 files updated".
            out_ << fileNo_ - (fraction_ >= 1 ? 0 : 1) << " of " << fileCount_ << " files updated, " << Bytes(done)
                 << " of " << Bytes(static_cast<double>(total_)) << " in " << Duration(seconds);
        }
        // The rate here is the mean over the whole installation, not the smoothed one.
        if (seconds > 0) out_ << " (" << Bytes(done / seconds) << "/s)";
        out_ << (completed ? "" : ", then the run stopped") << std::endl;
    } else if (completed) {
        out_ << checked_ << (checked_ == 1 ? " file" : " files") << " checked, all current" << std::endl;
    }
    out_ << std::flush;
}

void ConsoleProgress::FinishWithText() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drawn_) return;  // not a terminal, or already printed as a line
    ClearLocked();
    out_ << text_ << std::endl;
}

double ConsoleProgress::DoneLocked() const {
    // Earlier files whole plus the received share of the current one: before 10 MiB, size 4 MiB,
    // fraction 0.25 gives 11 MiB.
    return static_cast<double>(before_) + fraction_ * static_cast<double>(fileSize_);
}

void ConsoleProgress::ClearLocked() {
    if (!drawn_) return;
    // Carriage return to column 0, then the ANSI erase to the end of the line.
    out_ << "\r\033[K" << std::flush;
    drawn_ = false;
}

std::string ConsoleProgress::LineLocked() {
    const std::size_t columns = static_cast<std::size_t>(columns_ - 1);  // the last column would wrap
    // The path is taken to start at the text's first backslash; a text without one has no path.
    const std::size_t pathStart = text_.find('\\');
    const std::string path = pathStart == std::string::npos ? std::string() : text_.substr(pathStart);
    // Before any Install the line is only the text, its path shortened from the start.
    if (!installing_) return Fit(text_.substr(0, text_.size() - path.size()), path, columns);

    const Clock::time_point now = Clock::now();
    const double done = DoneLocked();
    const double since = Seconds(now - firstByte_);
    const double dt = Seconds(now - lastSample_);
    if (since < kRateSeconds) {
        // Too early for an average of moments: the mean since the first file.
        if (since >= 0.5) {
            rate_ = done / since;
            rateKnown_ = true;
        }
    } else if (dt > 0) {
        // A moving average weighted by elapsed time: dt 0.1 s gives alpha about 0.033, dt 3 s
        // about 0.63, so samples weigh by time, not by how often the line is drawn.
        const double alpha = 1 - std::exp(-dt / kRateSeconds);
        rate_ += alpha * ((done - lastDone_) / dt - rate_);
        rateKnown_ = true;
    }
    // Samples move on only when time has passed, so the next dt is never zero.
    if (dt > 0) {
        lastDone_ = done;
        lastSample_ = now;
    }

    const std::int32_t filesDone = fileNo_ - (fraction_ >= 1 ? 0 : 1);
    std::string head = std::to_string(filesDone) + "/" + std::to_string(fileCount_) + " files  " + Bytes(done) +
                       " of " + Bytes(static_cast<double>(total_)) + "  ";
    if (rateKnown_ && rate_ > 0) {
        // Time left is the remaining bytes over the smoothed rate: 60 MiB left at 2 MiB/s gives
        // "0:30".
        head += Bytes(rate_) + "/s  " + Duration((static_cast<double>(total_) - done) / rate_) + " left  ";
    } else {
        head += "--/s  --:-- left  ";
    }
    // Without a path the whole text follows the figures, cut from its start when too long.
    return Fit(head, path.empty() ? text_ : path, columns);
}

void ConsoleProgress::DrawLocked(bool force) {
    const Clock::time_point now = Clock::now();
    // Forced draws and the first draw after a clear are never throttled.
    if (!force && drawn_ && now - lastDraw_ < kDrawInterval) return;
    lastDraw_ = now;
    // The erase after the line removes what a longer earlier line left to its right.
    out_ << '\r' << LineLocked() << "\033[K" << std::flush;
    drawn_ = true;
}

}  // namespace kestrun::cli
