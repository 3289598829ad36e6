/*
 * Terminal form of ask_yes_no: prompts on standard error, reads one line from std::cin and counts
 * end of input as no.
 */
#include <unistd.h>

#include <iostream>

#include "zorvik/platform/dialogs.hpp"

namespace zorvik::os {

bool ask_yes_no(const std::string& title, const std::string& text) {
  if (::isatty(STDIN_FILENO) == 0) return false;
  std::cerr << title << "\n" << text << " [y/N] " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  return is_yes_answer(line);
}

}  // namespace zorvik::os
