#include "src/lib/command_rows.hpp"

namespace app_lib {

std::vector<CommandEntry> rows::mail_tags() { return {}; }

}  // namespace app_lib
