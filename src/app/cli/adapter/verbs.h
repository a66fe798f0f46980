// The verbs of `kiv adapter`. Each grammar stands beside its handler.
#pragma once

#include "app/cli/family.h"  // IWYU pragma: export

namespace kiv::cli {

// adapter_update.cpp
Command adapter_update_command();

// add_remove.cpp
Command adapter_add_command();
Command adapter_remove_command();

// inspect.cpp
Command adapter_list_command();
Command adapter_version_command();
Command adapter_hints_command();

// profiles.cpp
Command adapter_create_profile_command();
Command adapter_delete_profile_command();
Command adapter_use_command();

// proofs.cpp
Command adapter_digest_proof_command();
Command adapter_translate_proof_command();

// services.cpp
Command adapter_service_command();

// strings.cpp
Command adapter_get_string_command();
Command adapter_set_string_command();

}  // namespace kiv::cli
