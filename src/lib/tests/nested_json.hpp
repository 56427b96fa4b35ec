// Deeply nested JSON text for the tests of the body readers' nesting bound.
#pragma once

#include <string>

namespace app_lib::testing {

// `levels` containers, objects and arrays by turns, around a number: {"k":[{"k":[...1...]}]}.
inline std::string nested(int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? R"({"k":)" : "[";
    close.insert(0, i % 2 == 0 ? "}" : "]");
  }
  return open + "1" + close;
}

}  // namespace app_lib::testing
