/*
 * Supplies the people commands by instantiating a row template for vemo::AppState.
 */
#include "src/lib/command_rows.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/people_command_rows.hpp"

namespace app_lib {

std::vector<CommandEntry> rows::mail_people() {
  return vemo::local_mail::commands::people_command_rows<vemo::AppState>();
}

}  // namespace app_lib
