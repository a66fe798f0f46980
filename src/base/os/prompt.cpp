#include "base/os/prompt.h"

#include <unistd.h>

#include "base/os/fd.h"
#include "base/os/output.h"
#include "base/text/trim.h"

namespace kiv::os {
namespace {

Result<std::string> read_line() {
  std::string line;
  char byte = 0;
  while (KIV_TRY(read_some(STDIN_FILENO, {&byte, 1})) == 1 && byte != '\n') line += byte;
  return line;
}

}  // namespace

std::string ask(std::string_view question) {
  print_to(Stream::err, question);
  return std::string(text::trim(read_line().value_or("")));
}

bool confirm(std::string_view question) {
  const std::string answer = ask(question);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

}  // namespace kiv::os
