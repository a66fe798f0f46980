#include "base/cmdline/markup.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/os/environment.h"
#include "base/os/fd.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace kiv::cmdline {
namespace {

bool color_for(int descriptor) {
  const auto forced = os::env_nonempty("CLICOLOR_FORCE");
  if (forced && *forced != "0" && text::is_valid_utf8(*forced)) return true;
  return !os::env("NO_COLOR") && os::env("CLICOLOR") != "0" && os::is_terminal(descriptor);
}

struct Style {
  std::string_view on;
  std::string_view off;
};

constexpr Style bold{"\x1b[1m", "\x1b[22m"};
constexpr Style cyan{"\x1b[36m", "\x1b[39m"};
constexpr std::string_view blanks = " \t";
constexpr auto npos = std::string_view::npos;

// The text between `open`, with which `text` must begin, and the next `close`.
std::optional<std::string_view> find_span(std::string_view text, std::string_view open,
                                          std::string_view close) {
  if (!text.starts_with(open)) return std::nullopt;
  text.remove_prefix(open.size());
  const std::size_t end = text.find(close);
  if (end == npos) return std::nullopt;
  const std::string_view span = text.substr(0, end);
  for (std::size_t at = span.find('\n'); at != npos; at = span.find('\n', at + 1)) {
    if (at + 1 == span.size() || !blanks.contains(span[at + 1])) return std::nullopt;
  }
  return span;
}

// Each take_ function consumes its construct from the front of the text, if it stands there.
class Renderer {
 public:
  Renderer(std::string_view text, bool color) : rest_(text), color_(color) {}

  std::string run() && {
    out_.reserve(rest_.size() + 16);
    while (!rest_.empty()) {
      if (!(take_escape() || take_heading() || take_code() || take_link() || take_bold())) copy(1);
    }
    return std::move(out_);
  }

 private:
  bool take_escape() {
    if (!rest_.starts_with("\x1b[")) return false;
    const auto before_letter = std::ranges::find_if(rest_, text::is_ascii_alpha) - rest_.begin();
    copy(std::min(static_cast<std::size_t>(before_letter) + 1, rest_.size()));
    return true;
  }

  bool take_heading() {
    if (!out_.empty() && out_.back() != '\n') return false;
    const std::size_t level = rest_.find_first_not_of('#');
    if (level == 0 || level > 6 || !blanks.contains(rest_[level])) return false;
    const std::string_view line = rest_.substr(0, rest_.find('\n'));
    const std::size_t start = std::min(line.find_first_not_of(blanks, level), line.size());
    append(render(line.substr(start), color_), bold);
    rest_.remove_prefix(line.size());
    return true;
  }

  bool take_code() {
    const auto code = find_span(rest_, "`", "`");
    if (!code || code->empty()) return false;
    append(*code, cyan);
    rest_.remove_prefix(code->size() + 2);
    return true;
  }

  bool take_link() {
    const auto label = find_span(rest_, "[", "]");
    if (!label) return false;
    const auto target = find_span(rest_.substr(label->size() + 2), "(", ")");
    if (!target) return false;
    out_ += *label;
    rest_.remove_prefix(label->size() + target->size() + 4);
    return true;
  }

  bool take_bold() {
    const auto inner = find_span(rest_, "**", "**");
    if (!inner || inner->empty()) return false;
    append(render(*inner, color_), bold);
    rest_.remove_prefix(inner->size() + 4);
    return true;
  }

  void copy(std::size_t count) {
    out_ += rest_.substr(0, count);
    rest_.remove_prefix(count);
  }

  void append(std::string_view text, const Style& style) {
    if (color_) out_ += style.on;
    out_ += text;
    if (color_) out_ += style.off;
  }

  std::string_view rest_;
  bool color_;
  std::string out_;
};

}  // namespace

bool stdout_color() { return color_for(STDOUT_FILENO); }
bool stderr_color() { return color_for(STDERR_FILENO); }

std::string render(std::string_view text, bool color) { return Renderer(text, color).run(); }

}  // namespace kiv::cmdline
