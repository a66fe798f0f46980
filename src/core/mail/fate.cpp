/*
 * Sorts fates into taken, perhaps taken and not taken, and gives each its name in JSON. Because
 * may_be_taken builds on is_taken, a fate that counts as taken there counts in both. A new fate
 * needs a place in the switch and in the table of names.
 */
#include "core/mail/fate.h"

#include "base/json/names.h"

namespace kiv::mail {

bool is_taken(Fate fate) {
  // There is no default case, so a compiler that warns of unhandled enumerators points out a fate
  // added without a decision here. A value outside the enum ends at the false below.
  switch (fate) {
    case Fate::typed:
    case Fate::listened:
    case Fate::delivered:
    case Fate::drained:
    case Fate::spooled:
    case Fate::spooled_idle_only:
    case Fate::deferred:
    case Fate::duplicate: return true;
    case Fate::refused:
    case Fate::no_perch:
    case Fate::not_listening:
    case Fate::unknown:
    case Fate::excluded:
    case Fate::ambiguous:
    case Fate::not_hosted:
    case Fate::busy:
    case Fate::no_translation:
    case Fate::too_large:
    case Fate::not_typed:
    case Fate::empty:
    case Fate::empty_ring:
    case Fate::failed:
    case Fate::stopped:
    case Fate::attachment_refused:
    case Fate::unconfirmed:
    case Fate::peer_silent:
    case Fate::broken_off:
    case Fate::unreached: break;
  }
  return false;
}

bool may_be_taken(Fate fate) {
  // For peer_silent, is_taken is false and this is true. The fate unreached stays out, since
  // nothing was sent then and the message cannot have arrived.
  return is_taken(fate) || fate == Fate::unconfirmed || fate == Fate::peer_silent ||
         fate == Fate::broken_off;
}

const json::Names<Fate>& shape_of(json::For<Fate>) {
  using enum Fate;
  static const json::Names<Fate> names{
      {typed, "typed"},
      {listened, "listened"},
      {delivered, "delivered"},
      {drained, "drained"},
      {spooled, "spooled"},
      {spooled_idle_only, "spooled_idle_only"},
      {deferred, "deferred"},
      {duplicate, "duplicate"},
      {refused, "refused"},
      {no_perch, "no_perch"},
      {not_listening, "not_listening"},
      {unknown, "unknown"},
      {excluded, "excluded"},
      {ambiguous, "ambiguous"},
      {not_hosted, "not_hosted"},
      {busy, "busy"},
      {no_translation, "no_translation"},
      {too_large, "too_large"},
      {not_typed, "not_typed"},
      {empty, "empty"},
      {empty_ring, "empty_ring"},
      {failed, "failed"},
      {stopped, "stopped"},
      {attachment_refused, "attachment_refused"},
      {unconfirmed, "unconfirmed"},
      {peer_silent, "peer_silent"},
      {broken_off, "broken_off"},
      {unreached, "unreached"},
  };
  return names;
}

}  // namespace kiv::mail
