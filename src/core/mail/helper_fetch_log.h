// A perch's helper-fetch.jsonl: the files that were served for the endpoint because a message or
// an input named them. It keeps the newest 256, and any number of processes may append at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::mail {

struct HelperLine {
  std::string msg_id;  // Empty when the request named no message.
  std::string path;
  std::string url;
  std::uint64_t at_ms = 0;

  bool operator==(const HelperLine&) const = default;
};

const json::Shape<HelperLine>& shape_of(json::For<HelperLine>);

namespace helperline {

// The perch must exist.
Result<> append_at(const home::Perch& perch, const HelperLine& line);

// The newest 64 that can be read, oldest first.
std::vector<HelperLine> read_at(const home::Perch& perch);

}  // namespace helperline
}  // namespace kiv::mail
