#pragma once
// The product's release name, fixed when the executable is built: printed by
// --version, in the run header and in the command-line lines of output
// headers.
inline constexpr const char* kReleaseText = "olvex-" OLVEX_VERSION;
