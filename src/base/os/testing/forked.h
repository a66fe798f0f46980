// Running parts of a test in processes of their own. No other thread may be at work meanwhile.
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace kiv::os::testing {

struct ForkedRun {
  int status = 0;  // The exit status, or 128 plus the signal.
  std::string out;
  std::string err;
};

// Shows a run's texts when an expectation on it fails. What the child says of an expectation that
// failed there is on its standard output, and what it says of a fault on its standard error:
//
//   EXPECT_EQ(run.status, 0) << run;
inline void PrintTo(const ForkedRun& run, std::ostream* os) {
  *os << "status " << run.status << ", out \"" << run.out << "\", err \"" << run.err << '"';
}
inline std::ostream& operator<<(std::ostream& os, const ForkedRun& run) {
  PrintTo(run, &os);
  return os;
}

// Runs the body in a child and gives what it printed. Unless the body ends the process itself, the
// status is 0, or 1 when an expectation failed or it threw.
ForkedRun run_forked(const std::function<void()>& body);

// Runs body(0) to body(count - 1) at once, each in a child, and fails the test if any of them does.
void run_in_processes(int count, const std::function<void(int)>& body);

}  // namespace kiv::os::testing
