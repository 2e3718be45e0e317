// The published functions freeze and _get_maskwright_version: their
// function objects, with docstrings, annotations and introspection code
// objects shaped like those of the rendering.
#pragma once

namespace orvelle::freeze {

// The code objects of both functions, made once per process.  -1 on
// failure.
int make_code_objects() noexcept;

// def freeze(...): the function made and bound in the module's namespace.
// -1 on failure.
int publish_freeze() noexcept;

// def _get_maskwright_version(): as publish_freeze.
int publish_version() noexcept;

}  // namespace orvelle::freeze
