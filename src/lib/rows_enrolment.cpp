#include "src/lib/command_rows.hpp"

namespace app_lib {

std::vector<CommandEntry> rows::enrolment() { return {}; }

}  // namespace app_lib
