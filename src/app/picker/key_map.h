// What each key does on each of the picker's screens.
#pragma once

#include <optional>

#include "app/picker/model.h"
#include "link/terminal/keys.h"

namespace kiv::picker {

std::optional<Outcome> handle_key(PickerModel& model, const terminal::Key& key);

}  // namespace kiv::picker
