// A program's output through the escape parser into the screen model. The first five bytes give
// the size, how the output is cut, and a size to change to halfway. The output read in one piece
// on each side of the resize shows the same screen as it does cut, and a repaint shows, on a new
// screen of the same size, what the model shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "link/terminal/screen_grid.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  terminal::ScreenGrid grid(data[0], data[1]);
  const std::size_t chunk_size = data[2] + 1;
  const std::uint16_t rows = data[3] % 64;
  const std::uint16_t cols = data[4];
  const std::string_view whole(reinterpret_cast<const char*>(data) + 5, size - 5);
  const std::size_t halfway = whole.size() / 2;

  bool resized = false;
  std::size_t read_before_resize = 0;
  std::string_view output = whole;
  for (std::size_t done = 0; !output.empty();) {
    const std::string_view chunk = output.substr(0, chunk_size);
    output.remove_prefix(chunk.size());
    if (chunk.size() % 2 == 0) {
      grid.advance(chunk);
    } else {
      (void)grid.advance_captured(chunk);
    }
    if (done < halfway && done + chunk.size() >= halfway) {
      grid.resize(rows, cols);
      resized = true;
      read_before_resize = done + chunk.size();
    }
    done += chunk.size();
  }

  const std::string repaint = grid.render_repaint();
  terminal::ScreenGrid uncut(data[0], data[1]);
  uncut.advance(whole.substr(0, read_before_resize));
  if (resized) uncut.resize(rows, cols);
  uncut.advance(whole.substr(read_before_resize));
  FUZZ_CHECK(uncut.render_repaint() == repaint);
  FUZZ_CHECK(uncut.unfinished() == grid.unfinished());
  FUZZ_CHECK(uncut.cursor() == grid.cursor());

  terminal::ScreenGrid copy(data[0], data[1]);
  if (resized) copy.resize(rows, cols);
  copy.advance(repaint);
  FUZZ_CHECK(copy.render_repaint() == repaint);
  return 0;
}
