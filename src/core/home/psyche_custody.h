// The agent session under which a psyche runs its turns. No endpoint may take that session as its
// own. Fresh ids come from crypto::mint_uuid_v4.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "core/home/perch.h"

namespace kiv::home {

// Trimmed. None when the record is absent, damaged or blank.
std::optional<std::string> read_psyche_sid(const Perch& perch);
Result<> write_psyche_sid(const Perch& perch, std::string_view session_id);
// An absent record is no error.
Result<> clear_psyche_sid(const Perch& perch);

// The id of the nested perch that has this session in custody.
std::optional<std::string> custody_squatter(const Home& home, std::string_view session_id);

}  // namespace kiv::home
