#include "service/remote/wan_reply.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kiv::remote {
namespace {

using mail::Fate;
using Worded = std::pair<Fate, std::string_view>;

// Each fate that the words can tell, by the word that tells as much of it as older nodes know. The
// first fate of a word is the one that it names when it comes back.
constexpr auto words = std::to_array<Worded>({
    {Fate::delivered, "delivered"},
    {Fate::typed, "delivered"},
    {Fate::listened, "delivered"},
    {Fate::drained, "delivered"},
    {Fate::spooled, "spooled"},
    {Fate::spooled_idle_only, "spooled"},
    {Fate::deferred, "spooled"},
    {Fate::duplicate, "duplicate"},
    {Fate::refused, "refused"},
    {Fate::no_perch, "no_perch"},
});

}  // namespace

std::optional<std::string_view> word_of(Fate fate) {
  const auto worded = std::ranges::find(words, fate, &Worded::first);
  return worded == words.end() ? std::nullopt : std::optional(worded->second);
}

std::optional<peer::WanReply> reply_of(Fate fate) {
  return word_of(fate).transform(
      [](std::string_view word) { return peer::WanReply{std::string(word)}; });
}

Fate fate_of(std::string_view word) {
  const auto known = std::ranges::find(words, word, &Worded::second);
  return known == words.end() ? Fate::unconfirmed : known->first;
}

Fate fate_of(const std::optional<peer::WanReply>& reply) {
  return reply ? fate_of(reply->outcome) : Fate::unconfirmed;
}

}  // namespace kiv::remote
