// The program's one command table: the shell's own rows, and every family's rows
// (command_rows.hpp) gathered into one list; the router sorts them and matches names exactly.
#include "push/push.hpp"
#include "src/diagnostics/diag_log.hpp"
#include "src/diagnostics/report.hpp"
#include "src/lib/capability/checker.hpp"
#include "src/lib/command_rows.hpp"
#include "src/lib/plugins/table/plugin_table.hpp"
#include "src/lib/router.hpp"

namespace app_lib {

// diag_log's fields: an object of any values, of which only the known top-level members
// are read, in place; the rest of the value is never walked or copied.
template <>
struct ArgReader<diagnostics::Fields> {
  static std::expected<diagnostics::Fields, std::string> read(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(detail::expected_but("an object", v));
    return diagnostics::fields_from_json(v);
  }
};

std::vector<CommandEntry> rows::shell() {
  using push::LocalTokenStorage;
  return {
      // Diagnostics and push.
      sync_command(
          "diag_log",
          [](std::string event, std::string level, diagnostics::Fields fields) {
            diagnostics::diag_log(event, level, std::move(fields));
          },
          Arg<std::string>{"event"}, Arg<std::string>{"level"}, Arg<diagnostics::Fields>{"fields"}),
      diagnostics::report_row(diagnostics::build_platform()),
      sync_command(
          "push_init", [](const AppHandle&) {}, App{}),
      sync_command("push_take_pending", push::push_take_pending),
      sync_command("push_token_get", push::push_token_get, State<LocalTokenStorage>{}),
      sync_command("push_token_set", push::push_token_set, Arg<std::string>{"token"},
                   State<LocalTokenStorage>{}),
  };
}

namespace {

std::vector<CommandEntry> table() {
  std::vector<CommandEntry> all;
  for (auto family : {rows::shell, rows::keys, rows::sync, rows::enrolment, rows::mail_views,
                      rows::mail_writes, rows::mail_tags, rows::mail_drafts, rows::mail_files,
                      rows::mail_people}) {
    auto part = family();
    all.insert(all.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return all;
}

// The program's own commands answer only its own pages in window "main"; names that are
// not among them go on to the shell's and the plugins' operations.
std::optional<std::string> own_pages_only(const CommandEntry& entry, const Request& request) {
  auto admitted = capability::app_checker().check_own_command(
      entry.name, capability::Caller{request.window_label, request.origin});
  if (admitted) return std::nullopt;
  return std::move(admitted.error());
}

}  // namespace

const Router& command_router() {
  static const Router router(table(), own_pages_only, &plugins::plugin_router());
  return router;
}

}  // namespace app_lib
