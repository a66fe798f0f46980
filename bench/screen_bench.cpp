// How fast the screen model takes output, beside libvterm on the same bytes.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <vterm.h>

#include "base/text/split.h"
#include "coloured_text.h"
#include "link/terminal/screen_grid.h"

namespace {

constexpr int rows = 50;
constexpr int cols = 160;
constexpr std::size_t read_size = 8192;
constexpr int runs = 5;

// Screens drawn over in place, as by an editor: there is no scrolling to gain on.
std::string redrawn(std::string_view text) {
  std::string output;
  int row = 0;
  for (const std::string_view line : kiv::text::lines(text)) {
    output += fmt::format("\x1b[{}H{}\x1b[K", 1 + row++ % (rows - 2), line);
  }
  return output;
}

// The processor time of this thread, which other work on a busy machine does not add to.
std::chrono::duration<double> processor_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The processor time of one pass over the output.
std::chrono::duration<double> pass(std::string_view output, auto feed) {
  const auto start = processor_time();
  for (std::size_t at = 0; at < output.size(); at += read_size) feed(output.substr(at, read_size));
  return processor_time() - start;
}

// Of the best run of each, taken in turns, so that a change in the machine's load weighs on both
// alike.
std::pair<double, double> speeds(std::string_view output) {
  kiv::terminal::ScreenGrid screen(rows, cols);
  VTerm* terminal = vterm_new(rows, cols);
  vterm_set_utf8(terminal, 1);
  vterm_screen_reset(vterm_obtain_screen(terminal), 1);
  auto ours = std::chrono::duration<double>::max();
  auto theirs = ours;
  for (int run = 0; run < runs; ++run) {
    ours = std::min(ours, pass(output, [&](std::string_view chunk) { screen.advance(chunk); }));
    theirs = std::min(theirs, pass(output, [&](std::string_view chunk) {
                        vterm_input_write(terminal, chunk.data(), chunk.size());
                      }));
  }
  vterm_free(terminal);
  const auto megabytes = static_cast<double>(output.size()) / 1e6;
  return {megabytes / ours.count(), megabytes / theirs.count()};
}

// Only the cases whose names hold this, when it is given.
std::string_view wanted;

void compare(std::string_view name, std::string_view output) {
  if (!name.contains(wanted)) return;
  const auto [ours, theirs] = speeds(output);
  fmt::print("{:<26}{:>10.1f}{:>10.1f}{:>8.1f}\n", name, ours, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) wanted = argv[1];
  const std::string text = coloured_text(8 << 20);
  fmt::print("{:<26}{:>10}{:>10}{:>8}\n", fmt::format("MB/s at {}x{}", rows, cols), "kiv",
             "libvterm", "ratio");
  compare("coloured text, scrolling", text);
  compare("coloured text, redrawn", redrawn(text));
  compare("yes", kiv::text::repeat("y\r\n", 100'000));
  // Each costs at most a screen's worth of cells, however large its count.
  compare("counts of 65535",
          kiv::text::repeat("x\x1b[65535@\x1b[65535P\x1b[65535X\x1b[65535L\x1b[65535M\x1b[65535S"
                            "\x1b[65535T\x1b[65535C\x1b[65535;65535H",
                            20'000));
}
