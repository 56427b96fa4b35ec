// The front end of a build with the window: the interface in a WebKitGTK window on the
// process's main thread.
#include "src/lib/front_end.hpp"
#include "src/window/desktop_gtk.hpp"
#include "src/window/window.hpp"

namespace app_lib {
namespace {

class Windowed : public FrontEnd {
 public:
  std::shared_ptr<EventSink> events() override { return events_; }
  void provide(const AppHandle& app) override {
    app.manage<plugins::SaveDialog>(std::make_shared<window::DesktopSaveDialog>());
    app.manage<plugins::Clipboard>(std::make_shared<window::DesktopClipboard>());
  }
  int run(Program& program) override { return window::run_window(program, events_); }

 private:
  std::shared_ptr<window::WindowEvents> events_ = std::make_shared<window::WindowEvents>();
};

}  // namespace

std::unique_ptr<FrontEnd> make_front_end() { return std::make_unique<Windowed>(); }

}  // namespace app_lib
