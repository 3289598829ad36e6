// Asking the user a yes-or-no question outside the window: a system-modal
// message box on Windows, the terminal here. Blocks the calling thread.
#pragma once

#include <string>

namespace zorvik::os {

// True only when the user answers yes. Here the question goes to standard
// error and the answer is read from standard input ("y", "yes" or "نعم",
// any letter case); without a terminal on standard input nobody can answer,
// which counts as no.
bool ask_yes_no(const std::string& title, const std::string& text);

// The terminal's rule for an answer line.
bool is_yes_answer(const std::string& line);

}  // namespace zorvik::os
