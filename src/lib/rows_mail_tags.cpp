/*
 * Joins two command lists built for vemo::AppState, tags first, then search.
 */
#include "src/lib/command_rows.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/search_command_rows.hpp"
#include "src/vemo/local_mail/tag_command_rows.hpp"

namespace app_lib {

std::vector<CommandEntry> rows::mail_tags() {
  auto out = vemo::local_mail::commands::tag_command_rows<vemo::AppState>();
  // The loop keeps the returned list alive while its rows are moved.
  for (auto& row : vemo::local_mail::commands::search_command_rows<vemo::AppState>()) {
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace app_lib
