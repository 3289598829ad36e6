// Programs that outlive the process that starts them: a background worker
// with no terminal, its input and output on the null device, in a session
// of its own, not waited for by its starter.
#pragma once

#include <string>
#include <vector>

namespace zorvik::process {

// Starts `arguments` (program first, a path) detached and returns its
// process id. Throws ProcessStartError when it cannot be started (the
// program is missing or not executable), ValidationError for an empty list.
int start_daemon(const std::vector<std::string>& arguments);

}  // namespace zorvik::process
