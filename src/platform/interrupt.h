// interrupt.h -- the user's request to stop a console program (Ctrl+C, a termination request),
// caught so that the program can end cleanly instead of at once.
#pragma once

namespace kestrun::platform {

// While an object lives, interrupt and termination requests are counted instead of ending the
// process; the system's default handling returns with its end. One object at a time.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // How many requests came so far (safe from any thread).
    static int Requests();
    // The exit status that tells a caller which request ended the program (130 for an
    // interrupt, 143 for a termination request), or 0 before any request.
    static int ExitStatus();
};

}  // namespace kestrun::platform
