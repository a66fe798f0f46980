// The picker's wording for rows, sessions and options.
#pragma once

#include <string>

#include "app/picker/model.h"

namespace kiv::picker {

// "myproj [demo] - 03:15PM 12-19-2026 (…abcde)", in local time.
std::string resume_title(const endpoint::ResumeRow& session);

std::string confirm_option_label(const PickerModel& model, ConfirmOption option);

std::string_view status_word(const EndpointRow& row);
// Who drives and who watches. May be empty.
std::string control_line(const EndpointRow& row);
std::string project_history(const EndpointRow& row);

}  // namespace kiv::picker
