// console_progress.h -- ConsoleProgress: the progress of a whole run as a console shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace kestrun::cli {

enum class Verbosity { Quiet, Normal, Verbose };

// On a terminal one line, redrawn at most ten times a second: files done of all, bytes done of
// all, rate and time left (both smoothed over a few seconds) and the current file. Elsewhere one
// plain line per text. Either way a summary at the end; -q shows none of it. Every method may be
// called from any thread.
class ConsoleProgress {
public:
    using Clock = std::chrono::steady_clock;

    // columns: the terminal's width (0: unknown, taken as 80); unused when not a terminal.
    ConsoleProgress(std::ostream& out, bool terminal, int columns, Verbosity verbosity);
    ~ConsoleProgress();

    // A progress text of the run ("Prüfe 3 von 10  \a.txt "); a pending Install belongs to it.
    void Text(const std::string& text);
    // The next text announces the installation of file no of count: size bytes, before bytes
    // installed ahead of it, total bytes for the whole run.
    void Install(std::int32_t no, std::int32_t count, std::int64_t size, std::int64_t before, std::int64_t total);
    // The current transfer: its announced size and the bytes received so far.
    void TransferMax(std::int64_t max);
    void TransferCount(std::int64_t count);
    // A line of its own, printed above the redrawn line: Note unless -q, Detail with -v only.
    void Note(const std::string& line);
    void Detail(const std::string& line);
    // Wipes the redrawn line, so that a message on the same terminal starts on a clean line.
    void Clear();
    // Ends the run's display with its summary line.
    void Finish(bool completed);
    // Ends the display with the last text as the summary, as a plain line.
    void FinishWithText();

    // The summary's words for a count of bytes ("512 B", "1.4 MB") and a duration ("0:07").
    static std::string Bytes(double n);
    static std::string Duration(double seconds);

private:
    void DrawLocked(bool force);
    void ClearLocked();
    std::string LineLocked();
    double DoneLocked() const;

    std::mutex mutex_;
    std::ostream& out_;
    const bool terminal_;
    const int columns_;
    const Verbosity verbosity_;

    std::string text_;          // the latest text, without its trailing blanks
    bool drawn_ = false;        // the redrawn line stands on the terminal
    bool finished_ = false;     // the summary is out: later reports are too late
    Clock::time_point lastDraw_{};
    Clock::time_point start_ = Clock::now();

    // The installation: files and bytes of the whole run.
    bool installing_ = false;
    std::int32_t fileNo_ = 0, fileCount_ = 0;
    std::int64_t fileSize_ = 0, before_ = 0, total_ = 0;
    std::int64_t transferMax_ = 0;
    double fraction_ = 0;       // of the current file's transfer, never going back
    std::int32_t checked_ = 0;  // texts before the installation began

    // The smoothed rate, in bytes of the files per second.
    bool rateKnown_ = false;
    double rate_ = 0;
    double lastDone_ = 0;
    Clock::time_point lastSample_{};
    Clock::time_point firstByte_{};
};

}  // namespace kestrun::cli
