// What a bare `kiv` does on a terminal.
#pragma once

#include "core/home/home.h"

namespace kiv::cli {

// Opens the picker, carries out the choice and gives the exit status.
int cmd_pick(const Home& home);

}  // namespace kiv::cli
