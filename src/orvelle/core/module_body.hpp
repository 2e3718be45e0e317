// The module body: the statements of the rendering's top level, run by the
// module's exec step.
#pragma once

namespace orvelle::freeze {

// The imports, the lazy or eager globals, the definitions of the published
// functions and __test__, in the rendering's order.  -1 on failure, with
// the entry of the failing statement.
int run_module_body() noexcept;

}  // namespace orvelle::freeze
