// Tarnwick: the application. It builds its configuration, starts the shell with its state,
// runs the setup step (diagnostics, then the store in the application data directory), says
// where the store is and hands over to the front end. When the front end is done, background
// sync stops, the runtime and the blocking pool finish, the store closes and the program
// exits with the front end's status. A failed start (the configuration, the setup step)
// prints one line on standard error and exits with status 101. The program reads no option,
// variable or input of its own.
#include <cstdio>

#include "src/lib/front_end.hpp"
#include "src/lib/program.hpp"
#include "src/vemo/app_state.hpp"

int main() {
  auto front_end = app_lib::make_front_end();
  auto started = app_lib::start_program(
      front_end->events(), [&](const app_lib::AppHandle& app) { front_end->provide(app); });
  if (!started) return started.error();
  app_lib::Program& program = *started;
  std::printf("Tarnwick core: store %s\n", (program.state->data_dir / vemo::kDatabaseFile).c_str());
  std::fflush(stdout);
  const int status = front_end->run(program);
  app_lib::stop_program(program);
  return status;
}
