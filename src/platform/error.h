// error.h -- the error type shared by every layer, cancellation, and the text of an error with its
// causes.
//
// How failures travel, in every layer:
// - The layers below the update module (platform, base, the transfer and publishing toolkits)
//   report a failure by throwing kestrun::Error, with the cause nested (std::throw_with_nested).
//   They never show anything and never swallow an error: a result that the design defines as
//   always true (HttpDisconnect, FTPDisConnect) stays true, and a failure on its way throws.
// - Showing happens in the update module (the texts the user reads during a run) or in the hosts
//   (the window, the console programs).
// - Cancellation is not an error: kestrun::Cancelled derives from nothing, so a handler of
//   errors (`catch (const std::exception&)`) lets it pass to the code that ends the work.
//   Only code that cleans up and rethrows catches everything.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace kestrun {

// Every failure the system raises itself. Causes are attached with std::throw_with_nested.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when the application is ending and a worker can no longer hand work to the
// user-interface thread, or when a transfer was cancelled for that reason.
class Cancelled {
public:
    const char* what() const noexcept { return "Abgebrochen"; }
};

// Throws Error(what) with Error(cause) nested in it.
[[noreturn]] void ThrowWithCause(const std::string& what, const std::string& cause);

// The message of the error followed by the messages of its nested errors, one per line (CR LF).
std::string ErrorText(const std::exception& e);

// ErrorText of the exception currently being handled (call inside a catch block).
std::string CurrentErrorText();

}  // namespace kestrun
