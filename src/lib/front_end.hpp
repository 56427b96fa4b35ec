// What the user meets once the program has started: the window in a build that has one.
// The program hands the front end's event sink to the shell before start-up, then runs the
// front end on the process's main thread until the user is done.
#pragma once

#include <memory>

#include "src/lib/app_handle.hpp"
#include "src/lib/program.hpp"

namespace app_lib {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Where the shell's events go; called once, before start-up.
  virtual std::shared_ptr<EventSink> events() = 0;
  // Registers the front end's own desktop pieces (save dialog, clipboard, launcher) before
  // the shell's state; what it leaves out gets the headless stand-in.
  virtual void provide(const AppHandle&) {}
  // Runs until the user closes the program; answers the exit status. Every invocation the
  // front end delivered has been answered or released when it returns.
  virtual int run(Program& program) = 0;
};

// The front end this build of the program has (defined by the program, not the library).
[[nodiscard]] std::unique_ptr<FrontEnd> make_front_end();

}  // namespace app_lib
