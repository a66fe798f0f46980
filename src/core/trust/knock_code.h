// An invite code: an endpoint mints it, and the first to present it in time is let in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "core/trust/access_rule.h"
#include "core/trust/access_store.h"
#include "core/trust/knock.h"

namespace kiv::trust {

enum class CodeForm {
  legacy,
  sealed,  // Sealed to this node's subnets, and carrying the way back here.
};

// A note about whoever redeems the code, for `owner` to hold.
struct MonicImprint {
  std::string owner;
  std::string text;
};

struct KnockCode {
  std::string code;
  std::string target;  // The endpoint that minted it.
  TargetTier tier = TargetTier::endpoint;
  Surfaces surfaces;
  std::uint64_t created_ms = 0;
  std::uint64_t expires_ms = 0;
  std::optional<std::string> consumed_by;
  std::optional<MonicImprint> monic;
  Directionality directionality = Directionality::one_way;
  CodeForm form = CodeForm::legacy;
  bool admit_node = false;  // The minter accepted that it admits the redeemer's whole machine.
};

struct Redeemer {
  std::optional<std::string> endpoint;  // None for a user at a bare terminal.
  std::string node;

  // The name by which the knock store knows it.
  const std::string& key() const { return endpoint ? *endpoint : node; }
};

// The allowances that let a knocker or a redeemer in on these surfaces. Those that prove their
// sender go to its endpoint alone, or for the humans of a machine to its node's users; the rest go
// to its node. No surfaces at all is one rule over every surface, for the node.
std::vector<AccessRule> split_grant(const Surfaces& surfaces, const Redeemer& party,
                                    Provenance provenance);

// The rules that a redemption adds, the list they go on and the authority to add them with.
struct RedemptionGrant {
  std::optional<std::string> target;  // None for the node's own list.
  std::vector<AccessRule> rules;
  MutationAuthority authority;
};

RedemptionGrant redemption_grant(const KnockCode& code, const Redeemer& redeemer);

const json::Names<CodeForm>& shape_of(json::For<CodeForm>);
const json::Shape<MonicImprint>& shape_of(json::For<MonicImprint>);
const json::Shape<KnockCode>& shape_of(json::For<KnockCode>);

}  // namespace kiv::trust
