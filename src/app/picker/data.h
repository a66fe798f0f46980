// What the picker shows. It is read once, from local files, before the terminal is touched.
#pragma once

#include "app/picker/model.h"

namespace kiv::picker {

PickerModel gather_model(const Home& home);

}  // namespace kiv::picker
