// Where the module's failures are located: the source file that its
// traceback entries name and the label of each reporting unit.  Plain
// constants with no other dependency, so that the benchmark's floor
// (bench/floor) names the very same ones.
#pragma once

namespace orvelle::freeze {

// The module's source file, as tracebacks name it.
inline constexpr const char* kSourcePath = "src/orvelle/core/freeze.py";

// One label per reporting unit.
inline constexpr const char* kInitLabel = "init orvelle.core.freeze";
inline constexpr const char* kFreezeLabel = "orvelle.core.freeze.freeze";
inline constexpr const char* kVersionLabel = "orvelle.core.freeze._get_maskwright_version";

}  // namespace orvelle::freeze
