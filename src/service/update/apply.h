// Puts a staged release in the place of the running executable, keeping the previous one beside
// it for the daemon's trial to fall back to, and has the broker restart the brain onto it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/os/path.h"
#include "base/text/result.h"
#include "service/update/plan.h"
#include "service/update/release_cache.h"

namespace kiv::update {

namespace applied {
struct NothingStaged {};
struct AlreadyApplied {
  std::uint64_t version = 0;
  std::string product_version;
};
struct Rejected {
  std::string message;
};
struct Refused {
  UpdateClass update_class;
};
struct Quarantined {
  std::uint64_t version = 0;
};
struct Restarted {
  std::uint64_t version = 0;
  std::string product_version;
};
// Swapped while a daemon runs, whose broker did not restart the brain: the old one runs on.
struct NotRestarted {
  std::uint64_t version = 0;
  std::string product_version;
};
struct Swapped {
  std::uint64_t version = 0;
  std::string product_version;
};
struct Failed {
  std::string message;
};
}  // namespace applied

using ApplyStagedOutcome =
    std::variant<applied::NothingStaged, applied::AlreadyApplied, applied::Rejected,
                 applied::Refused, applied::Quarantined, applied::Restarted, applied::NotRestarted,
                 applied::Swapped, applied::Failed>;

struct PreparedApply {
  std::string product_version;
  std::string artifact;
  std::uint64_t version = 0;
};

// A verified artifact, an early outcome (nothing staged, already applied, rejected, refused,
// quarantined), or the text of a failure.
using Prepared = std::variant<PreparedApply, ApplyStagedOutcome>;
Prepared prepare_apply(const ReleaseCache& cache, const Path& keys_path);

// Writes the new executable beside the old one and renames it into place, with the old one linked
// aside at `<name>.old-<version>` first, so that the path never lacks an executable. Records the
// apply as pending; when that record cannot be written the swap is undone, since a new executable
// without a pending record would run with no trial.
Result<> swap_and_record(const ReleaseCache& cache, const Path& exe_path, std::uint64_t version,
                         std::string_view artifact);

ApplyStagedOutcome apply_staged(const ReleaseCache& cache, const Path& keys_path,
                                const Path& exe_path, std::string_view broker_socket);
ApplyStagedOutcome apply_staged_daemonless(const ReleaseCache& cache, const Path& keys_path,
                                           const Path& exe_path);

}  // namespace kiv::update
