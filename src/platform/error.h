// error.h -- the error type shared by every layer, and the text of an error with its causes.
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
class Cancelled : public Error {
public:
    Cancelled() : Error("Abgebrochen") {}
};

// The message of the error followed by the messages of its nested errors, one per line (CR LF).
std::string ErrorText(const std::exception& e);

// ErrorText of the exception currently being handled (call inside a catch block).
std::string CurrentErrorText();

}  // namespace kestrun
