#include "service/remote/wan_reply.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kiv::remote {
namespace {

using mail::Fate;

using Word = std::pair<std::string_view, Fate>;

// What each word means when it comes back.
constexpr std::array<Word, 5> words{{
    {"delivered", Fate::delivered},
    {"spooled", Fate::spooled},
    {"duplicate", Fate::duplicate},
    {"refused", Fate::refused},
    {"no_perch", Fate::no_perch},
}};

// The fate of those that the words name which tells as much of this one as they can.
std::optional<Fate> worded_as(Fate fate) {
  switch (fate) {
    case Fate::typed:
    case Fate::listened:
    case Fate::delivered:
    case Fate::drained: return Fate::delivered;
    case Fate::spooled:
    case Fate::spooled_idle_only:
    case Fate::deferred: return Fate::spooled;
    case Fate::duplicate:
    case Fate::refused:
    case Fate::no_perch: return fate;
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
    case Fate::unreached: break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> word_of(Fate fate) {
  return worded_as(fate).transform(
      [](Fate worded) { return std::ranges::find(words, worded, &Word::second)->first; });
}

std::optional<peer::WanReply> reply_of(Fate fate) {
  return word_of(fate).transform(
      [](std::string_view word) { return peer::WanReply{std::string(word)}; });
}

Fate fate_of(std::string_view word) {
  const auto known = std::ranges::find(words, word, &Word::first);
  return known == words.end() ? Fate::unconfirmed : known->second;
}

Fate fate_of(const std::optional<peer::WanReply>& reply) {
  return reply ? fate_of(reply->outcome) : Fate::unconfirmed;
}

}  // namespace kiv::remote
