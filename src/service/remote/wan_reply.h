// The one reply to a message from another node, in the words that every release of kiv reads:
// "delivered", "spooled", "duplicate", "refused" and "no_perch". A fate crosses as one of them
// here and nowhere else, and comes back as the fate that the word names.
#pragma once

#include <optional>
#include <string_view>

#include "core/mail/fate.h"
#include "core/peer/wan_message.h"

namespace kiv::remote {

// None for a fate that the words cannot tell: the receiver then sends no reply, which the sender
// takes for a fate it was not given. A word names the road to older nodes only as far as they
// know roads: typed, listened and drained are all "delivered".
std::optional<std::string_view> word_of(mail::Fate fate);
std::optional<peer::WanReply> reply_of(mail::Fate fate);

// A word that this release does not know, or no reply at all, is unconfirmed. Words are compared
// byte for byte.
mail::Fate fate_of(std::string_view word);
mail::Fate fate_of(const std::optional<peer::WanReply>& reply);

}  // namespace kiv::remote
