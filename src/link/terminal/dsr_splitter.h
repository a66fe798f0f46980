// Cuts the query for the cursor's position, ESC [ 6 n, out of a stream of output.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

namespace kiv::terminal {

class DsrSplitter {
 public:
  // They are called in the order of the stream, and `on_output` never with nothing.
  DsrSplitter(std::function<void(std::string_view)> on_output, std::function<void()> on_query)
      : on_output_(std::move(on_output)), on_query_(std::move(on_query)) {}

  // What may be the start of a query at the chunk's end is held back for the next one to decide.
  void feed(std::string_view chunk);
  // At the end of the stream: gives up what is held back.
  void finish();

 private:
  void forward(std::string_view bytes) const;

  std::function<void(std::string_view)> on_output_;
  std::function<void()> on_query_;
  std::size_t matched_ = 0;
};

}  // namespace kiv::terminal
