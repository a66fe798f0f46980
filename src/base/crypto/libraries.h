// The libraries start on first use, so that a run that needs neither pays for neither. Both calls
// are safe from any thread and cost nothing after the first.
#pragma once

namespace kiv::crypto {

void start_sodium();

// Call before any GnuTLS function. Naming this is also what keeps GnuTLS from starting itself
// before main.
void start_gnutls();

}  // namespace kiv::crypto
