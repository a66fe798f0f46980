// `kiv endpoint list`, which a bare `kiv endpoint` runs too.
#pragma once

#include "app/cli/family.h"
#include "app/endpoint/listing.h"
#include "base/json/value.h"

namespace kiv::cli {

Command endpoint_list_command();
int cmd_endpoint_bare(const Invocation& call);

json::Value listing_json(const Home& home, const endpoint::Listing& listing,
                         const std::optional<std::string>& caller);

}  // namespace kiv::cli
