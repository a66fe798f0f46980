// The picker's screens.
#pragma once

#include "app/picker/canvas.h"
#include "app/picker/model.h"

namespace kiv::picker {

// Draws the screen of the model's mode over the whole of a blank canvas.
void render(const PickerModel& model, Canvas& canvas);

}  // namespace kiv::picker
