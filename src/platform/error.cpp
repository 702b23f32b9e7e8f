// error.cpp -- error texts with their nested causes.
#include "platform/error.h"

namespace kestrun {

namespace {
void Append(std::string& out, const std::exception& e) {
    // Each nested cause goes on its own line after its parent's message; ThrowWithCause("a", "b")
    // gives "a\r\nb".
    if (!out.empty()) out += "\r\n";
    out += e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        Append(out, inner);
    } catch (...) {
        // A nested cause that is not a std::exception ends the chain with a fixed text.
        out += "\r\nunbekannter Fehler";
    }
}
}  // namespace

void ThrowWithCause(const std::string& what, const std::string& cause) {
    try {
        throw Error(cause);
    } catch (const Error&) {
        std::throw_with_nested(Error(what));
    }
}

std::string ErrorText(const std::exception& e) {
    std::string out;
    Append(out, e);
    return out;
}

std::string CurrentErrorText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return ErrorText(e);
    } catch (const Cancelled& c) {
        return c.what();
    } catch (...) {
        return "unbekannter Fehler";
    }
}

}  // namespace kestrun
