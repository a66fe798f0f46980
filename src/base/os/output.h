// The one way to write to standard output and standard error. Nothing is buffered, and the text of
// one call is never interleaved with another thread's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/text/result.h"

namespace kiv::os {

enum class Stream { out, err };

// For a caller that must know whether its text was written. Never ends the process.
Result<> try_print(Stream stream, std::string_view text);

// A command's output. If it cannot be written the process ends: quietly with status 0 when the
// reader has gone, and otherwise with a report and status 101.
void print_to(Stream stream, std::string_view text);
// That same end, for a caller of try_print that had something to put in order first.
[[noreturn]] void exit_after_failed_print(Stream stream, const Error& error);

template <class... Args>
void print(fmt::format_string<Args...> text, Args&&... args) {
  print_to(Stream::out, fmt::format(text, std::forward<Args>(args)...));
}

template <class... Args>
void println(fmt::format_string<Args...> text, Args&&... args) {
  print_to(Stream::out, fmt::format(text, std::forward<Args>(args)...) + '\n');
}

template <class... Args>
void eprint(fmt::format_string<Args...> text, Args&&... args) {
  print_to(Stream::err, fmt::format(text, std::forward<Args>(args)...));
}

template <class... Args>
void eprintln(fmt::format_string<Args...> text, Args&&... args) {
  print_to(Stream::err, fmt::format(text, std::forward<Args>(args)...) + '\n');
}

// The text as exactly one line: a last line ending is dropped, every other LF and CR is written
// `\n` and `\r`, and an LF ends it.
std::string compose_line(std::string_view text);
// The text as it is, with an LF at its end if it has none.
std::string compose_block(std::string_view text);

// Write the composed text to standard error. They never end the process.
Result<> write_line(std::string_view text);
Result<> write_block(std::string_view text);

// While it lives, what the calling thread writes to standard error goes to `sink` instead, one call
// for each write, with the text as it would have been written: for a process that serves another's
// request, so that the other can print it. Scopes nest; the innermost takes. The sink writes past
// the capture.
class [[nodiscard]] ErrorCapture {
 public:
  using Sink = std::function<void(std::string_view text)>;

  explicit ErrorCapture(Sink sink);
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  ~ErrorCapture();

  // Whether the calling thread's writes are taken now.
  static bool active();

 private:
  friend Result<> try_print(Stream stream, std::string_view text);
  Sink sink_;
  ErrorCapture* outer_;
};

// While it lives, the calling thread writes to standard error again, past any capture.
class [[nodiscard]] ErrorCapturePause {
 public:
  ErrorCapturePause();
  ErrorCapturePause(const ErrorCapturePause&) = delete;
  ErrorCapturePause& operator=(const ErrorCapturePause&) = delete;
  ~ErrorCapturePause();

 private:
  ErrorCapture* paused_;
};

// Called before each write to standard error that no capture takes, under the lock that keeps one
// call's text whole: for a process whose standard error is a log that it turns over as it grows.
// Set it before any thread starts. What it writes to standard error it writes itself.
void watch_error_writes(void (*before_each)());

// A formatted write_line whose failure is ignored: `os::report("NET_DIAL_FAIL: {}", error);`
template <class... Args>
void report(fmt::format_string<Args...> text, Args&&... args) {
  std::ignore = write_line(fmt::format(text, std::forward<Args>(args)...));
}

}  // namespace kiv::os
