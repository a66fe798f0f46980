#include "base/os/output.h"

#include <unistd.h>

#include <mutex>

#include "base/os/fd.h"
#include "base/os/this_process.h"

namespace kiv::os {
namespace {

thread_local ErrorCapture* capturing = nullptr;
void (*error_watch)() = nullptr;

}  // namespace

ErrorCapture::ErrorCapture(Sink sink)
    : sink_(std::move(sink)), outer_(std::exchange(capturing, this)) {}

ErrorCapture::~ErrorCapture() { capturing = outer_; }

bool ErrorCapture::active() { return capturing != nullptr; }

ErrorCapturePause::ErrorCapturePause() : paused_(std::exchange(capturing, nullptr)) {}

ErrorCapturePause::~ErrorCapturePause() { capturing = paused_; }

Result<> try_print(Stream stream, std::string_view text) {
  if (stream == Stream::err && capturing) {
    ErrorCapture& capture = *capturing;
    const ErrorCapturePause past_it;
    capture.sink_(text);
    return {};
  }
  static std::mutex out_mutex;
  static std::mutex err_mutex;
  const std::lock_guard lock(stream == Stream::out ? out_mutex : err_mutex);
  if (stream == Stream::err && error_watch) error_watch();
  return write_all(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO, text);
}

void watch_error_writes(void (*before_each)()) { error_watch = before_each; }

void print_to(Stream stream, std::string_view text) {
  const auto printed = try_print(stream, text);
  if (!printed) exit_after_failed_print(stream, printed.error());
}

void exit_after_failed_print(Stream stream, const Error& error) {
  if (error.kind == ErrorKind::broken_pipe) exit_process(0);
  report("failed printing to {}: {}", stream == Stream::out ? "stdout" : "stderr", error);
  exit_process(fault_status);
}

std::string compose_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
  std::string line;
  line.reserve(text.size() + 1);
  for (const char c : text) {
    switch (c) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      default: line += c;
    }
  }
  line += '\n';
  return line;
}

std::string compose_block(std::string_view text) {
  std::string block(text);
  if (!block.ends_with('\n')) block += '\n';
  return block;
}

Result<> write_line(std::string_view text) { return try_print(Stream::err, compose_line(text)); }

Result<> write_block(std::string_view text) { return try_print(Stream::err, compose_block(text)); }

}  // namespace kiv::os
