// The rows of the command table, one list per family of commands. Each list lives in its
// own file (src/lib/rows_<family>.cpp, empty until the family has commands) so that families grow independently; the table in
// command_table.cpp concatenates them. Rows are written as router.hpp shows.
#pragma once

#include <vector>

#include "src/lib/router.hpp"

namespace app_lib::rows {

std::vector<CommandEntry> shell();        // diagnostics and push tokens
std::vector<CommandEntry> keys();         // mail keys, decrypting, signing, recovery
std::vector<CommandEntry> sync();         // sync_now, sync_status
std::vector<CommandEntry> enrolment();    // vault, lock/unlock, registration, join, approval
std::vector<CommandEntry> mail_views();   // thread listings, documents, thread tags
std::vector<CommandEntry> mail_writes();  // thread flags and subjects
std::vector<CommandEntry> mail_tags();    // tags, thread tags, search
std::vector<CommandEntry> mail_drafts();  // contacts and drafts
std::vector<CommandEntry> mail_files();   // attachments and their migration
std::vector<CommandEntry> mail_people();  // sender history, preferences, profiles, stats

}  // namespace app_lib::rows
