// The legs of `kiv knock`, each given the line as parsed. Each returns the exit status.
#pragma once

#include "app/cli/family.h"

namespace kiv::cli::knock {

int send_leg(const Invocation& call);
int list_leg(const Invocation& call);
int deny_leg(const Invocation& call);
int approve_leg(const Invocation& call);
int new_code_leg(const Invocation& call);
int redeem_leg(const Invocation& call);

// Both or neither of --send-only and --send-receive, for `kiv knock <verb>`.
std::optional<int> refuse_directionality(const Invocation& call, std::string_view verb);

}  // namespace kiv::cli::knock
