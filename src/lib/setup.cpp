#include "src/lib/setup.hpp"

#include "push/push.hpp"
#include "src/diagnostics/diag_logger.hpp"

namespace app_lib {

void register_shell_state(const AppHandle& app) {
  app.manage(std::make_shared<push::LocalTokenStorage>());
}

std::expected<void, std::string> run_setup(const AppHandle& app,
                                           const DatabaseInit& init_database) {
  if (auto started = diagnostics::init(app); !started) {
    return std::unexpected(started.error().text);
  }
  if (init_database) return init_database(app);
  return {};
}

std::string setup_failure_text(const std::string& error) {
  return "Failed to setup app: error encountered during setup hook: " + error;
}

}  // namespace app_lib
