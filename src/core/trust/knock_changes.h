// The changes that the knock commands make to the knock store, each in one locked step of its own.
//
// Where a result is a Result<Result<…>>, the outer error says that the store could not be read,
// and nothing was written; the inner one that the change could not be saved, and is lost.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/text/result.h"
#include "core/home/home.h"
#include "core/trust/knock.h"
#include "core/trust/knock_code.h"

namespace kiv::trust {

// Whether the node may present one more knock or code now. It counts nothing.
Result<bool> may_arrive(const Home& home, std::string_view node, std::uint64_t now_ms);

// Counts a knock that has gone as an arrival from its node, and files our copy of it, with the
// way back that it arms. `answerer_node` is the node that it went to, empty for one of this node.
// True when it took the place of a pending one; fails with `would_block` when the node has
// knocked too often, and then files nothing.
Result<bool> file_sent_knock(const Home& home, const Knock& knock, std::string_view answerer_node);

// Leaves the knocks in this node's inbox, each in the place of a pending one between the same two.
// Given none, it only reads the store.
Result<Result<>> file_knocks(const Home& home, std::span<const Knock> knocks);

// False, with nothing changed, when the knock does not wait for an answer here.
Result<Result<bool>> deny_knock(const Home& home, std::string_view id, std::uint64_t now_ms);

// Notes when the answer to the knock reached its knocker. False when no such knock is filed.
Result<bool> record_knock_receipt(const Home& home, std::string_view id, std::uint64_t now_ms);

// Keeps a code that this node has minted, until it is redeemed or expires.
Result<Result<>> add_code(const Home& home, KnockCode code);

}  // namespace kiv::trust
