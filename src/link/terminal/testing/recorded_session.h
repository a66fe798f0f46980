// A program under a pseudo-terminal, with its output kept and fed to a screen.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "link/terminal/pty_session.h"
#include "link/terminal/screen_grid.h"

namespace kiv::terminal::testing {

// Kills the program and its descendants on destruction.
class RecordedSession {
 public:
  RecordedSession(PtySession session, Size size);
  // Runs the commands with /bin/sh.
  explicit RecordedSession(const std::string& commands, Size size = {24, 80});
  ~RecordedSession();

  std::string output() const;
  // Throws, showing the output, when the text does not turn up in the screen's repaint.
  void await(std::string_view text) const;
  // Waits for the end of the output, and gives all of it.
  std::string whole_output() const;

  const PtySession& pty() const { return pty_; }
  const Drain& drain() const { return drain_; }

 private:
  struct Recording {
    std::mutex mutex;
    std::string output;
    ScreenGrid screen;
  };

  PtySession pty_;
  std::shared_ptr<Recording> recording_;
  Drain drain_;
};

}  // namespace kiv::terminal::testing
