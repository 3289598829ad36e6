// The platform-independent rules of dialogs.hpp.
#include "zorvik/platform/dialogs.hpp"

#include "zorvik/platform/text.hpp"

namespace zorvik::os {

bool is_yes_answer(const std::string& line) {
  const std::string answer = text::fold_case(text::trim(line));
  return answer == "y" || answer == "yes" || answer == "نعم";
}

}  // namespace zorvik::os
