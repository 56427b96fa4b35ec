/*
 * Renders a column value as readable text, in a form chosen by the storage class the value holds.
 */
#include "vemo-sync-core/src/base/types.hpp"

#include <fmt/format.h>

namespace vemo_sync_core {

std::string SqlValue::debug_string() const {
  // type() is the variant's index cast to Type, so the enumerators must keep the order of the
  // variant's alternatives; otherwise the accessors dereferenced below would give nullptr.
  switch (type()) {
    case Type::Null: return "Null";
    case Type::Integer: return fmt::format("Integer({})", *as_integer());
    case Type::Real: {
      // A whole number keeps its ".0" so that Real(1.0) never reads as Integer(1).
      std::string n = fmt::format("{}", *as_real());
      // "1" becomes "1.0", while "1.5", "1e+30", "inf" and "nan" already cannot be read as
      // integers.
      if (n.find_first_of(".eEni") == std::string::npos) n += ".0";
      return "Real(" + n + ")";
    }
    case Type::Text: {
      std::string out = "Text(\"";
      for (char c : *as_text()) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default: out += c;
        }
      }
      return out + "\")";
    }
    case Type::Blob: {
      std::string out = "Blob([";
      bool first = true;
      for (auto b : *as_blob()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      return out + "])";
    }
  }
  return {};
}

}  // namespace vemo_sync_core
