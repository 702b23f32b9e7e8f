// terminal.h -- what a console host needs to know about the terminal it writes to.
#pragma once

namespace kestrun::platform {

// The width of the terminal on standard output in columns; 0 when it is none or will not say.
int StdoutColumns();

}  // namespace kestrun::platform
