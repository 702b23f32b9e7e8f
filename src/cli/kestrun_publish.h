// kestrun_publish.h -- the kestrun-publish host, runnable in-process with captured output.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestrun::publish {

// args without the program name. Progress texts go to `out` (one per line, followed by a
// redrawn bar when progressBar is set), errors to `err`. Returns 0 when the publication
// completed, 1 otherwise. The password comes from KESTRUN_FTP_PASSWORD or --password-file.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progressBar = false);

}  // namespace kestrun::publish
