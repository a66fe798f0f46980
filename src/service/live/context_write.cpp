#include "service/live/context_write.h"

#include "base/os/atomic_write.h"
#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "core/trust/epoch.h"
#include "core/trust/gate.h"

namespace kiv::live {
namespace {

using context::Marker;
using context::MarkerSource;

bool yields_to(const Marker& prior, const ContextWrite& write) {
  return write.source == MarkerSource::llm && prior.source == MarkerSource::direct &&
         os::age_ms(prior.routed_at_ms, write.now_ms) < write.window_ms;
}

}  // namespace

Result<WriteOutcome> write_context_joined(const Home& home, const Path& file, std::string_view text,
                                          const ContextWrite& write) {
  const auto prior = Marker::parse_content(os::read_file(file).value_or(""));
  if (prior && yields_to(*prior, write)) {
    os::report("PRECEDENCE_SUPPRESS:{} (llm write within {}ms of direct write @ {})", file,
               write.window_ms, prior->routed_at_ms);
    return WriteOutcome{.written = false, .routed_at_ms = prior->routed_at_ms};
  }

  Marker marker{.source = write.source, .routed_at_ms = write.now_ms, .vector = write.incoming};
  if (prior) marker.vector = context::VersionVector::join(prior->vector, write.incoming);
  if (const auto node = trust::local_node_hex(home)) {
    marker.node = node->str();
    marker.vector.bump(*node, KIV_TRY(trust::EpochSource::load(home).next_epoch()));
  }
  KIV_TRY(os::atomic_write(file, fmt::format("{}\n{}", marker.render(), text)));
  return WriteOutcome{.written = true, .routed_at_ms = write.now_ms};
}

}  // namespace kiv::live
