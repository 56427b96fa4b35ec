#include "src/lib/command_rows.hpp"

namespace app_lib {

std::vector<CommandEntry> rows::keys() { return {}; }

}  // namespace app_lib
