// A manifest's [history] and [digest]: how the agent program's transcript is reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/toml/fwd.h"

namespace kiv::adapter {

enum class HistoryStrategy {
  fetcher,           // The adapter's command prints the history.
  locate_normalize,  // We find the file and pipe it through the adapter's command.
  native,            // The adapter pushes records, and we store them.
};

enum class DigestStrategy {
  locate_normalize,  // We find the file and pipe it to the extractor.
  fetcher,           // The extractor finds it.
};

const toml::Names<HistoryStrategy>& shape_of(toml::For<HistoryStrategy>);
const toml::Names<DigestStrategy>& shape_of(toml::For<DigestStrategy>);

// Opaque records of one session. The texts are templates.
struct History {
  HistoryStrategy strategy = HistoryStrategy::fetcher;
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;

  bool operator==(const History&) const = default;
};

struct Digest {
  DigestStrategy strategy = DigestStrategy::locate_normalize;
  std::string extractor;              // Turns the program's own log into digest records.
  std::optional<std::string> source;  // The log; by default the history's `locate_template`.
  // The adapter's defaults, which a request may override.
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;

  bool operator==(const Digest&) const = default;
};

}  // namespace kiv::adapter
