// The drive hub's clients, for any process of this state home. Each call is one connection.
#pragma once

#include <string_view>

#include "base/text/result.h"
#include "core/home/home.h"
#include "service/shell/drive_hub.h"
#include "service/shell/link_token.h"

namespace kiv::shell {

Result<DriveResult> drive_take(const Home& home, const ShellRef& shell, std::string_view token);
Result<> drive_write(const Home& home, DriveHub::Kind kind, const ShellRef& shell,
                     std::string_view token, std::string_view frame);
Result<> drive_clear(const Home& home, const ShellRef& shell);

}  // namespace kiv::shell
