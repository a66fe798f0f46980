// The outcomes that are carried out without leaving the picker. Each says how it went in the
// model's notice.
#pragma once

#include <string_view>

#include "app/picker/model.h"

namespace kiv::picker {

// False, with nothing done, for an outcome that ends the picker.
bool carry_out_within(const Home& home, PickerModel& model, const Outcome& outcome);

// Records the option as the endpoint's adapter.
Result<> write_adapter_change(const Home& home, std::string_view id, std::string_view option);

}  // namespace kiv::picker
