// How far each file transfer has come: one small file per transfer and side, for others to watch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::mail {

enum class XferSide { send, recv };

struct XferProgress {
  std::string xfer_id;
  std::string path;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string state;  // "active", then "done" or "error".
};

const json::Shape<XferProgress>& shape_of(json::For<XferProgress>);

inline Path transfers_dir(const Home& home) { return home / "transfers"; }

// Creates the directory if need be.
Result<> write_progress_at(const Path& directory, XferSide side, const XferProgress& progress);

}  // namespace kiv::mail
