/*
 * Contributes no commands: the mail_drafts family is an empty list.
 */
#include "src/lib/command_rows.hpp"

namespace app_lib {

std::vector<CommandEntry> rows::mail_drafts() { return {}; }

}  // namespace app_lib
