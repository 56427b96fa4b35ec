/*
 * Returns the commit defined by the build, or seven zeros otherwise.
 */
#include "context/build_info.hpp"

#ifndef TARNWICK_COMMIT
#define TARNWICK_COMMIT "0000000"
#endif

namespace context {

std::string_view build_commit() { return TARNWICK_COMMIT; }

}  // namespace context
