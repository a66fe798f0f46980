// A perch's history.log and digest.log, which only grow. An entry is the caller's text, ended by a
// line feed if it has none. Each function creates the perch if need be, and gives the bytes
// written.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::mail::history {

inline Path history_log_at(const home::Perch& perch) { return perch.dir() / "history.log"; }
inline Path digest_log_at(const home::Perch& perch) { return perch.dir() / "digest.log"; }

// To history.log.
Result<std::size_t> append_record(const home::Perch& perch, std::string_view text);

// To digest.log.
Result<std::size_t> append_digest_entry(const home::Perch& perch, std::string_view text);
Result<std::size_t> append_context_entry(const home::Perch& perch, std::string_view context_kind,
                                         std::string_view body, std::string_view ts);

// Notes in digest.log, shortened and as of now, that a text was put before the agent. A failure is
// ignored.
void record_context_injection(const home::Perch& perch, std::string_view source,
                              std::string_view text);

}  // namespace kiv::mail::history
