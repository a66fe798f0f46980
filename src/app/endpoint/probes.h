// Asks many nodes at once, so that one that is silent cannot hold a listing for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kiv::endpoint {

// So many probes are waited for together; more go in further windows.
inline constexpr std::size_t probe_window = 16;
inline constexpr std::chrono::milliseconds probe_budget{2500};

struct ProbeJob {
  std::string subject;  // The endpoint or the subnet that is asked about.
  std::string node;
};

// The probing itself, for answers as numbers. None stands for no answer in time.
std::vector<std::optional<int>> probe_in_windows(std::span<const ProbeJob> jobs,
                                                 const std::function<int(const ProbeJob&)>& probe,
                                                 std::chrono::milliseconds budget);

// An answer, a bool or an enumerator, for each job in order: the fallback for a probe that overran
// its budget or threw. Such a probe is left running on its own thread, so `probe` must own all that
// it uses. With more than one window, a notice goes to standard error first.
template <class Answer, class Probe>
std::vector<Answer> probe_all_with(std::span<const ProbeJob> jobs, Answer fallback, Probe probe,
                                   std::chrono::milliseconds budget = probe_budget) {
  const auto numbered = [probe = std::move(probe)](const ProbeJob& job) {
    return static_cast<int>(probe(job));
  };
  std::vector<Answer> answers;
  for (const std::optional<int> answer : probe_in_windows(jobs, numbered, budget)) {
    answers.push_back(answer ? static_cast<Answer>(*answer) : fallback);
  }
  return answers;
}

}  // namespace kiv::endpoint
