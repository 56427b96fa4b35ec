// The front end of a build without the window: the program starts, sets up its store and
// ends, saying where the window would have been. Scripts drive the core through the
// headless tool (tarnwick-headless) instead.
#include <cstdio>

#include "src/lib/front_end.hpp"

namespace app_lib {
namespace {

class Windowless : public FrontEnd {
 public:
  std::shared_ptr<EventSink> events() override { return nullptr; }
  int run(Program&) override {
    std::printf("This build of Tarnwick has no window; tarnwick-headless serves the commands.\n");
    std::fflush(stdout);
    return 0;
  }
};

}  // namespace

std::unique_ptr<FrontEnd> make_front_end() { return std::make_unique<Windowless>(); }

}  // namespace app_lib
