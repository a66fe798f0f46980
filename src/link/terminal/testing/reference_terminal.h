// libvterm, as a second opinion on what some output shows. A test that uses it links lib::vterm.
#pragma once

#include <string>
#include <string_view>

struct VTerm;

namespace kiv::terminal::testing {

class ReferenceTerminal {
 public:
  ReferenceTerminal(int rows, int cols, std::string_view output = {});
  ReferenceTerminal(const ReferenceTerminal&) = delete;
  ReferenceTerminal& operator=(const ReferenceTerminal&) = delete;
  ~ReferenceTerminal();

  void write(std::string_view output);

  // The rows without trailing blanks, parted by '|', and then the cursor: "ab||c @3,2".
  std::string text() const;
  // The same with a note of the colours and attributes wherever they change.
  std::string styled_text() const;

 private:
  std::string describe(bool styled) const;

  int rows_;
  int cols_;
  VTerm* terminal_;
};

}  // namespace kiv::terminal::testing
