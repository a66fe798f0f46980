#include "service/broker/control_contest.h"

namespace kiv::broker {
namespace {

// A client on another node outranks one on this node, and its peers only by asking to take over.
Contest between_origins(const Subscriber& holder, const Subscriber& asker,
                        peer::AttachIntent intent) {
  if (!asker.by) return Contest::watches;
  if (!holder.by) return Contest::replaces;
  return intent == peer::AttachIntent::take ? Contest::displaces : Contest::refused;
}

// The later generation wins. Generation 0 takes no part in the order.
Contest within_origin(const Subscriber& holder, const Subscriber& asker) {
  if (asker.gen == 0 || holder.gen == 0) return Contest::replaces;
  if (asker.gen != holder.gen)
    return asker.gen > holder.gen ? Contest::displaces : Contest::refused;
  const bool is_repeat = asker.conn == holder.conn && asker.from_seq == holder.from_seq;
  return is_repeat ? Contest::already_holds : Contest::replaces;
}

}  // namespace

Contest contest_control(const Subscriber& holder, const Subscriber& asker,
                        peer::AttachIntent intent) {
  return holder.by == asker.by ? within_origin(holder, asker)
                               : between_origins(holder, asker, intent);
}

}  // namespace kiv::broker
