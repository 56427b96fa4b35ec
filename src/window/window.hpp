// The application's one window: a GTK window holding a WebKit view that shows the embedded
// interface at tarnwick://localhost and reaches the core through the shell.
//
// Every GTK and WebKit object lives on the process's main thread (the one that called
// gtk_init). Replies of the shell's main thread and tasks, and the core's events, are
// carried over to it as idle callbacks; nothing the core runs ever waits for the window.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/lib/app_handle.hpp"
#include "src/lib/program.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace window {

// The core's events for the page. Made before the program starts (the shell sends its
// events here from the first moment); the window attaches its view once it exists, and
// events before that, or after the window is gone, are dropped.
class WindowEvents : public app_lib::EventSink {
 public:
  WindowEvents();
  ~WindowEvents() override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;

  // Main thread only.
  void attach(WebKitWebView* view);
  void detach();

 private:
  struct Target;
  std::shared_ptr<Target> target_;
};

struct WindowOptions {
  // Where links the user follows out of the application go (by default the launcher the
  // opener plugin uses).
  std::function<bool(const std::string&)> open_external;
};

class AppWindow {
 public:
  // Main thread, after gtk_init. Shows the window and starts loading the entry page.
  AppWindow(app_lib::Program& program, std::shared_ptr<WindowEvents> events,
            WindowOptions options = {});
  // Waits for every invocation still owed, then destroys the window.
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  [[nodiscard]] GtkWidget* widget() const;
  [[nodiscard]] WebKitWebView* view() const;
  // True once the user asked to close the window (or the process was asked to end).
  [[nodiscard]] bool closed() const;
  void close();
  // Policy violations the page reported (each as its JSON description).
  [[nodiscard]] const std::vector<std::string>& csp_violations() const;
  // Invocations delivered to the shell and not yet answered.
  [[nodiscard]] int outstanding() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs the main loop until the window is closed, then settles what is owed.
int run_window(app_lib::Program& program, std::shared_ptr<WindowEvents> events);

}  // namespace window
