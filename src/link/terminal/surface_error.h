// How the operations of a pseudo-terminal fail.
#pragma once

#include "base/text/result.h"

namespace kiv::terminal {

enum class SurfaceFault { open, spawn, io, reader_taken };

using SurfaceError = ErrorOf<SurfaceFault>;

template <class T = void>
using SurfaceResult = Result<T, SurfaceError>;

}  // namespace kiv::terminal
