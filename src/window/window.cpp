#include "src/window/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "context/assets/assets.hpp"
#include "context/config.hpp"
#include "src/vemo/app_state.hpp"
#include "src/window/bridge_script.hpp"
#include "src/window/invocation.hpp"
#include "src/lib/plugins/desktop.hpp"
#include "src/lib/wiping.hpp"

namespace window {

namespace {

using nlohmann::json;

// One invocation waiting for its reply. The WebKit request is touched, and released, on the
// main thread only: the reply travels there in an idle callback.
struct PendingCall {
  WebKitURISchemeRequest* request = nullptr;  // one reference, dropped on the main thread
  std::atomic<bool> posted{false};
  std::shared_ptr<std::atomic<int>> outstanding;
};

struct Finish {
  std::shared_ptr<PendingCall> call;
  HttpReply reply;
};

void respond(WebKitURISchemeRequest* request, HttpReply reply,
             const std::optional<std::string>& csp = std::nullopt) {
  // The body moves into the stream (attachments can be large): no second copy. It is
  // zeroed when the stream lets it go: answers carry secrets and opened mail.
  auto* owned = new std::string(std::move(reply.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer data) {
        auto* text = static_cast<std::string*>(data);
        app_lib::wipe_text(*text);
        delete text;
      },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(context::assets::kAppOrigin).c_str());
  soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  if (reply.content_type.starts_with("application/json") ||
      reply.content_type.starts_with("application/octet-stream") || reply.status != 200) {
    soup_message_headers_append(headers, "Cache-Control", "no-store");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean finish_on_main(gpointer data) {
  std::unique_ptr<Finish> finish(static_cast<Finish*>(data));
  WebKitURISchemeRequest* request = std::exchange(finish->call->request, nullptr);
  if (request) {
    respond(request, std::move(finish->reply));
    g_object_unref(request);
  } else {
    app_lib::wipe_text(finish->reply.body);
  }
  finish->call->outstanding->fetch_sub(1);
  return G_SOURCE_REMOVE;
}

// Any thread. The first reply wins; the request finishes on the main thread.
void post_reply(const std::shared_ptr<PendingCall>& call, HttpReply reply) {
  if (call->posted.exchange(true)) {
    app_lib::wipe_text(reply.body);
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, finish_on_main, new Finish{call, std::move(reply)}, nullptr);
}

HttpReply failure(std::string text) {
  return encode_reply(app_lib::Reply::failure(std::move(text)));
}

// The request's body, read through buffers that leave no copy of it behind (it may hold the
// master password or a file's plaintext).
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[64 * 1024];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (error) g_error_free(error);
    if (n <= 0) break;
    app_lib::append_wiping(body, buffer, static_cast<std::size_t>(n));
    app_lib::wipe_chars(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void collect_header(const char* name, const char* value, gpointer data) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(data)->emplace_back(name, value);
}

}  // namespace

// ---- events ----

struct WindowEvents::Target {
  WebKitWebView* view = nullptr;  // main thread only
};

namespace {
struct EventJob {
  std::weak_ptr<void> target;
  std::string script;
};
}  // namespace

void WindowEvents::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string script = "window.__SHELL_EMIT__&&window.__SHELL_EMIT__(";
  script += json(std::string(event)).dump(-1, ' ', false, json::error_handler_t::replace);
  script += ',';
  script += payload.dump(-1, ' ', false, json::error_handler_t::replace);
  script += ')';
  auto* job = new EventJob{std::static_pointer_cast<void>(target_), std::move(script)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<EventJob> job(static_cast<EventJob*>(data));
        auto target = std::static_pointer_cast<Target>(job->target.lock());
        if (target && target->view) {
          webkit_web_view_evaluate_javascript(target->view, job->script.c_str(),
                                              static_cast<gssize>(job->script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      job, nullptr);
}

WindowEvents::WindowEvents() : target_(std::make_shared<Target>()) {}
WindowEvents::~WindowEvents() = default;

void WindowEvents::attach(WebKitWebView* view) { target_->view = view; }
void WindowEvents::detach() { target_->view = nullptr; }

// ---- the window ----

struct AppWindow::Impl {
  Impl(app_lib::Program& p, std::shared_ptr<WindowEvents> e, WindowOptions o)
      : program(p), events(std::move(e)), options(std::move(o)) {}

  app_lib::Program& program;
  std::shared_ptr<WindowEvents> events;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool closed = false;
  std::vector<std::string> violations;
  std::shared_ptr<std::atomic<int>> outstanding = std::make_shared<std::atomic<int>>(0);

  // The origin an invocation comes from: the page the view shows, unless the request names
  // another one (then nothing that could be mistaken for the app's own).
  std::string caller_origin(WebKitURISchemeRequest* request, SoupMessageHeaders* headers) const {
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    const char* uri = from ? webkit_web_view_get_uri(from) : nullptr;
    std::string origin = uri ? url_origin(uri) : std::string();
    const char* header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (header && url_origin(header) != origin) return {};
    return origin;
  }

  void on_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!uri || !is_app_url(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const std::string_view p = path ? path : "/";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (auto command = invoked_command(p);
        command && method && std::string_view(method) == "POST") {
      invoke(request, std::move(*command));
      return;
    }
    std::string target(p);
    auto served = context::assets::serve(target);
    if (!served) {
      respond(request, HttpReply{404, "text/plain; charset=utf-8", "not found"});
      return;
    }
    respond(
        request,
        HttpReply{200, served->content_type, std::string(served->body.begin(), served->body.end())},
        served->csp);
  }

  void invoke(WebKitURISchemeRequest* request, std::string command) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    Incoming in;
    in.command = std::move(command);
    in.origin = caller_origin(request, headers);
    in.window_label = std::string(context::WindowConfig{}.label);
    if (headers) {
      soup_message_headers_foreach(headers, collect_header, &in.headers);
      if (const char* type = soup_message_headers_get_one(headers, "Content-Type"))
        in.content_type = type;
    }
    in.body = read_body(request);

    // The interface names a plugin operation "plugin:<plugin>|<operation>"; the shell's plugin
    // rows are "<plugin>.<operation>", behind the program's own commands and the same checks.
    if (in.command.starts_with("plugin:")) {
      if (const auto bar = in.command.find('|'); bar != std::string::npos) {
        in.command = in.command.substr(7, bar - 7) + "." + in.command.substr(bar + 1);
      }
    }
    auto made = make_request(std::move(in));
    if (!made) {
      respond(request, failure(std::move(made.error())));
      return;
    }
    auto call = std::make_shared<PendingCall>();
    call->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    call->outstanding = outstanding;
    outstanding->fetch_add(1);
    // Released without an answer (the shell shutting down): the page still hears back.
    auto settle = std::shared_ptr<void>(nullptr, [call](void*) {
      post_reply(call, failure("the invocation ended without an answer"));
    });
    made->responder = app_lib::Responder([call, settle](app_lib::Reply reply) {
      HttpReply http = encode_reply(reply);
      app_lib::wipe_reply(reply);
      post_reply(call, std::move(http));
    });
    program.shell->deliver(std::move(*made));
  }

  // A link the user followed out of the application: the window's own handler when one was
  // given, else the launcher the opener plugin uses.
  void open_outside(const std::string& url) const {
    if (options.open_external) {
      options.open_external(url);
      return;
    }
    if (auto launcher = program.shell->app().state<app_lib::plugins::Launcher>()) {
      (void)launcher->open(url);
    }
  }

  // The window never leaves the application's origin. A link the user follows to the web,
  // a mail address or a telephone number goes to the system's handler instead.
  bool on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return false;  // responses: WebKit's own handling
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* target = webkit_navigation_action_get_request(action);
    const char* uri = target ? webkit_uri_request_get_uri(target) : nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_app_url(uri)) {
      webkit_policy_decision_use(decision);
      return true;
    }
    // Only a followed link leaves for the system's handler: a script's navigation or
    // window.open goes nowhere (the interface opens links through the opener on purpose).
    const bool followed =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (uri && followed && is_external_link(uri)) {
      open_outside(uri);
    }
    webkit_policy_decision_ignore(decision);
    return true;
  }
};

AppWindow::AppWindow(app_lib::Program& program, std::shared_ptr<WindowEvents> events,
                     WindowOptions options)
    : impl_(std::make_unique<Impl>(program, std::move(events), std::move(options))) {
  Impl* self = impl_.get();
  const context::WindowConfig config;

  const auto& icon = context::default_icon();
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, context::kIconSize,
                               context::kIconSize, context::kIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);

  // The interface's local storage and caches persist under the application data directory.
  const auto base = program.state->data_dir / "webview";
  (void)app_lib::create_private_dirs(base / "data");
  (void)app_lib::create_private_dirs(base / "cache");
  self->data =
      webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                      "base-cache-directory", (base / "cache").c_str(), nullptr);
  self->context = webkit_web_context_new_with_website_data_manager(self->data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  const std::string scheme(context::assets::kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      self->context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->on_request(request);
      },
      self, nullptr);

  self->content = webkit_user_content_manager_new();
  const std::string handler(kViolationHandler);
  webkit_user_content_manager_register_script_message_handler(self->content, handler.c_str());
  g_signal_connect(
      self->content, ("script-message-received::" + handler).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        char* text = jsc_value_to_string(value);
        std::fprintf(stderr, "window: content security policy violation: %s\n", text ? text : "");
        static_cast<Impl*>(data)->violations.emplace_back(text ? text : "");
        g_free(text);
      }),
      self);
  const std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(self->content, user_script);
  webkit_user_script_unref(user_script);

  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                            "user-content-manager", self->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(self->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     return static_cast<Impl*>(data)->on_policy(decision, type) ? TRUE : FALSE;
                   }),
                   self);
  // No second web view: a page asking for one gets nothing.
  g_signal_connect(self->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(
      self->view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
        std::fprintf(stderr, "window: the web content process ended (%d)\n",
                     static_cast<int>(reason));
      }),
      nullptr);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(config.title);
  gtk_window_set_title(GTK_WINDOW(self->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(self->window), static_cast<gint>(config.inner_size.width),
                              static_cast<gint>(config.inner_size.height));
  if (config.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(self->view),
                                static_cast<gint>(config.min_inner_size->width),
                                static_cast<gint>(config.min_inner_size->height));
  }
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  // Closing hides the window and ends the loop; it is destroyed once every reply is given.
  g_signal_connect(self->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->closed = true;
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   self);
  self->events->attach(self->view);
  gtk_widget_show_all(self->window);
  webkit_web_view_load_uri(self->view, (std::string(context::assets::kAppOrigin) + "/").c_str());
}

AppWindow::~AppWindow() {
  Impl* self = impl_.get();
  self->events->detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (self->outstanding->load() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (self->outstanding->load() > 0)
    std::fprintf(stderr, "window: closed with invocations unanswered\n");
  gtk_widget_destroy(self->window);
  g_object_unref(self->content);
  g_object_unref(self->context);
  g_object_unref(self->data);
  // Let the view's own teardown run, without waiting on sources that keep coming back.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

GtkWidget* AppWindow::widget() const { return impl_->window; }
WebKitWebView* AppWindow::view() const { return impl_->view; }
bool AppWindow::closed() const { return impl_->closed; }
void AppWindow::close() {
  impl_->closed = true;
  gtk_widget_hide(impl_->window);
}
const std::vector<std::string>& AppWindow::csp_violations() const { return impl_->violations; }
int AppWindow::outstanding() const { return impl_->outstanding->load(); }

int run_window(app_lib::Program& program, std::shared_ptr<WindowEvents> events) {
  // Without a display the program ends as the windowless build does: started, store set
  // up, and a line saying where the commands are served instead.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::printf(
        "No display to open the Tarnwick window on; tarnwick-headless serves the commands.\n");
    std::fflush(stdout);
    return 0;
  }
  AppWindow window(program, std::move(events));
  // Ctrl-C or a termination request closes the window as the user would, so the program
  // still settles its replies and shuts down in order.
  const auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<AppWindow*>(data)->close();
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, &window);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &window);
  while (!window.closed()) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  return 0;
}

}  // namespace window
