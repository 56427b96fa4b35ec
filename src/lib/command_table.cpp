// The program's one command table. Each subsystem adds its rows here, one per command,
// in the form shown in router.hpp; the router sorts them and matches names exactly.
#include "push/push.hpp"
#include "src/diagnostics/diag_log.hpp"
#include "src/lib/router.hpp"
#include "src/lib/task.hpp"

namespace app_lib {
namespace {

std::vector<CommandEntry> table() {
  using push::LocalTokenStorage;
  return {
      // Diagnostics and push.
      sync_command(
          "diag_log",
          [](std::string event, std::string level, JsonObject fields) {
            diagnostics::diag_log(event, level, fields.value);
          },
          Arg<std::string>{"event"}, Arg<std::string>{"level"}, Arg<JsonObject>{"fields"}),
      sync_command(
          "push_init", [](const AppHandle&) {}, App{}),
      sync_command("push_take_pending", push::push_take_pending),
      sync_command("push_token_get", push::push_token_get, State<LocalTokenStorage>{}),
      sync_command("push_token_set", push::push_token_set, Arg<std::string>{"token"},
                   State<LocalTokenStorage>{}),
  };
}

}  // namespace

const Router& command_router() {
  static const Router router(table());
  return router;
}

}  // namespace app_lib
