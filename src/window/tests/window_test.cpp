// The window against the real core: the embedded page loads in WebKit under its policy,
// talks to the command router, hears the core's events and stays on the app's origin.
// Runs on a virtual display (xvfb-run, set up by CTest).
#include "src/lib/plugins/desktop.hpp"
#include "src/window/desktop_gtk.hpp"
#include "src/window/window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "src/lib/program.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/window/invocation.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(WindowUrls, OriginsAndExternalLinks) {
  struct Case {
    const char* url;
    const char* origin;
    bool app;
    bool external;
  };
  // The near misses matter most: a port, user-info, a longer host that begins with localhost, and
  // a missing "//" each keep a URL from counting as the app's.
  const Case cases[] = {
      {"tarnwick://localhost/", "tarnwick://localhost", true, false},
      {"TARNWICK://LocalHost/mail?x#y", "tarnwick://localhost", true, false},
      {"tarnwick://localhost:8080/", "tarnwick://localhost:8080", false, false},
      {"tarnwick://user@localhost/", "", false, false},
      {"tarnwick://localhost.evil.example/", "tarnwick://localhost.evil.example", false, false},
      {"tarnwick:localhost/", "", false, false},
      {"https://example.org/a", "https://example.org", false, true},
      {"HTTP://example.org", "http://example.org", false, true},
      {"mailto:someone@example.org", "", false, true},
      {"tel:+441234567", "", false, true},
      {"file:///etc/passwd", "", false, false},
      {"javascript:alert(1)", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(window::url_origin(c.url), c.origin);
    EXPECT_EQ(window::is_app_url(c.url), c.app);
    EXPECT_EQ(window::is_external_link(c.url), c.external);
  }
  EXPECT_EQ(window::invoked_command("/__invoke/vemo_status"), "vemo_status");
  // Both escapes are decoded: %3A is 3 * 16 + 10 = 58, ':', and %7C is 7 * 16 + 12 = 124, '|'.
  EXPECT_EQ(window::invoked_command("/__invoke/plugin%3Aapp%7Cname"), "plugin:app|name");
  // The prefix counts only at the very start of the path.
  EXPECT_FALSE(window::invoked_command("/mail/__invoke/x"));
}

namespace {

// Serves the default main context on the test's thread until done() holds or the limit passes.
// WebKit's callbacks arrive through this loop, so a plain blocking wait would hold back the very
// result it waits for. It does not say which of the two ended it, so callers check the condition
// again. done() may itself spin, as page_ready does through run_js, and the wait can then run past
// the limit.
void spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // After an event the condition is checked again at once; only an idle round sleeps, so the
    // wait does not keep a core busy.
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// For checks that something does not happen: there is no condition to wait for, so the loop is
// served for the whole span.
void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

// One program and one window serve the whole suite, so state carries over from test to test: the
// vault, the recorded links, the policy violations and the page's storage. The order of the tests
// matters for that reason; the entry page test expects no master password, and the invocation test
// later sets one.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps parallel runs apart. The variables must be set before GTK and the
    // program start, because GLib looks up the user directories once and then keeps them.
    home_ = fs::temp_directory_path() / ("window_test_" + std::to_string(::getpid()));
    fs::create_directories(home_);
    for (const char* var :
         {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      const fs::path dir = home_ / var;
      fs::create_directories(dir);
      ::setenv(var, dir.c_str(), 1);
    }
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run this test under xvfb-run";
    // The same object goes to the program and to the window, which is how an event emitted in the
    // core gets to the page.
    events_ = std::make_shared<window::WindowEvents>();
    // Links leave through a launcher that records them instead of starting a browser.
    launcher_ = std::make_shared<app_lib::plugins::RecordingLauncher>();
    auto started = app_lib::start_program(events_, [](const app_lib::AppHandle& app) {
      app.manage<app_lib::plugins::Launcher>(launcher_);
      app.manage<app_lib::plugins::Clipboard>(std::make_shared<window::DesktopClipboard>());
    });
    ASSERT_TRUE(started);
    program_ = new app_lib::Program(std::move(*started));
    window_ = new window::AppWindow(*program_, events_);
    // Running out of time is not reported here; SetUp checks page_ready again and fails the test.
    spin_until([] { return page_ready(); }, std::chrono::seconds(60));
  }

  static void TearDownTestSuite() {
    // The window was built on *program_, so it goes before the program is stopped and deleted.
    // Either pointer is still null when the suite's setup stopped early, and deleting null does
    // nothing.
    delete window_;
    window_ = nullptr;
    if (program_) app_lib::stop_program(*program_);
    delete program_;
    program_ = nullptr;
    events_.reset();
    // With an error_code a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void SetUp() override { ASSERT_TRUE(window_ && page_ready()) << "the page never came up"; }

  // Runs the body of an async function in the page; answers JSON.stringify of its value, or
  // "ERROR: ..." when it throws.
  static std::string run_js(const std::string& body) {
    struct Result {
      bool done = false;
      std::string text;
    } result;
    // This only starts the script. The callback fires from the main context, which spin_until
    // serves below, so run_js must be called on the thread that runs GTK.
    webkit_web_view_call_async_javascript_function(
        window_->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), res, &error);
          // No value means that the script threw or its promise was rejected; the message then
          // becomes the answer.
          if (!value) {
            out->text = std::string("ERROR: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
          } else {
            // This is the value's plain string form, so a body must return JSON.stringify(...) for
            // js_json to parse it. Bodies run only for their effect return 'null'.
            char* s = jsc_value_to_string(value);
            out->text = s ? s : "";
            g_free(s);
            g_object_unref(value);
          }
          out->done = true;
        },
        &result);
    spin_until([&] { return result.done; }, std::chrono::seconds(30));
    return result.done ? result.text : "ERROR: timed out";
  }

  // Parses without exceptions: text that is not JSON, such as "ERROR: timed out", gives a
  // discarded value and fails the test with that text in the message.
  static json js_json(const std::string& body) {
    const std::string text = run_js(body);
    json value = json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << text;
    return value;
  }

  // The page counts as ready once its fixture holds a status or a status error. A refused status
  // call thus ends the wait too, and the entry page test can show its text. An "ERROR: ..." answer
  // from run_js is simply not "true" and means not ready yet.
  static bool page_ready() {
    if (!window_) return false;
    const std::string s = run_js(
        "return JSON.stringify(!!(globalThis.__fixture && (__fixture.status || "
        "__fixture.statusError)));");
    return s == "true";
  }

  // The URI can be null before anything is loaded, and a std::string must not be built from null.
  static std::string view_uri() {
    const char* uri = webkit_web_view_get_uri(window_->view());
    return uri ? uri : "";
  }

  // These are static because gtest makes a new fixture object for each test while the suite's
  // setup runs once. The two raw pointers own their objects until the teardown deletes them.
  static inline fs::path home_;
  static inline std::shared_ptr<window::WindowEvents> events_;
  static inline app_lib::Program* program_ = nullptr;
  static inline window::AppWindow* window_ = nullptr;
  // The record grows through the whole suite, so a later test compares only what was added since
  // it began.
  static inline std::shared_ptr<app_lib::plugins::RecordingLauncher> launcher_;
  static std::vector<std::string> opened() { return launcher_->opened(); }
};

}  // namespace

// Needs the fresh home directory and a page without violations, so it has to run before the test
// that creates the vault.
TEST_F(WindowTest, EntryPageRunsUnderItsPolicyAndReadsTheStatus) {
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(window_->csp_violations().empty()) << window_->csp_violations().front();
  const json seen = js_json("return JSON.stringify(__fixture);");
  EXPECT_TRUE(seen["statusError"].is_null()) << seen.dump();
  EXPECT_EQ(seen["status"]["has_master_password"], false);
  EXPECT_EQ(seen["status"]["unlocked"], false);
  EXPECT_EQ(seen["env"], json::object()) << "a module import of /_app/env.js";
  // Nothing is stored yet, so this is the theme without a saved choice; the storage test at the
  // end saves "light" and expects that.
  EXPECT_EQ(js_json("return JSON.stringify(document.documentElement.dataset.theme);"), "dark");
  // The images and style sheet came from the app scheme.
  EXPECT_EQ(
      js_json("return JSON.stringify(document.querySelector('header img').naturalWidth > 0);"),
      true);

  // The policy is really in force: an inline handler slipped into the page does not run,
  // and the page reports the violation.
  run_js(
      "document.body.insertAdjacentHTML('beforeend', '<img id=\"x\" src=\"/missing.png\" "
      "onerror=\"window.__ran = 1\">'); return 'null';");
  // The report travels from a page event through a message handler to the window, so the loop must
  // be served before it can show up.
  spin_until([] { return !window_->csp_violations().empty(); }, std::chrono::seconds(10));
  EXPECT_FALSE(window_->csp_violations().empty());
  // The comparison is made in the page because JSON.stringify(undefined) yields no JSON text.
  EXPECT_EQ(js_json("return JSON.stringify(window.__ran === undefined);"), true);
}

// Two events are emitted but one is expected: the listener for "sync-data" must not hear
// "sync-status".
TEST_F(WindowTest, SyncDataFromAnotherThreadReachesTheListener) {
  std::thread emitter([] {
    program_->shell->app().emit("sync-data", json{{"tables", {"thread", "message"}}});
    program_->shell->app().emit("sync-status", json{{"phase", "idle"}});
  });
  // The loop is not served during the join, so emit must return without waiting for the page; one
  // that waited for delivery would hang here.
  emitter.join();
  json got;
  spin_until(
      [&] {
        // Fetched anew on each round, since delivery is asynchronous; the last copy is the one
        // compared below.
        got = js_json("return JSON.stringify(__fixture.syncData);");
        return got.is_array() && !got.empty();
      },
      std::chrono::seconds(10));
  // The inner braces hold two plain strings, not pairs, so they form an array: the expected value
  // is [{"tables": ["thread", "message"]}].
  EXPECT_EQ(got, json::array({json{{"tables", {"thread", "message"}}}}));
}

TEST_F(WindowTest, InvocationsCarryJsonRawBodiesAndErrorTexts) {
  // A plain attachment on this device: opening it answers the body's bytes as they are.
  ASSERT_TRUE(program_->state->db->execute_batch(
      "CREATE TABLE IF NOT EXISTS attachment (attachment_id TEXT PRIMARY KEY, attachment_ack TEXT, "
      "attachment_key_version INTEGER); INSERT INTO attachment (attachment_id) VALUES "
      "('plain-1');"));
  // text() turns each outcome into {ok: value} or {error: text}, so a refusal is compared as data
  // instead of ending the script. The order counts: the vault is set up first, because the status
  // and the first seal are expected to find it unlocked.
  const json r = js_json(R"JS(
    const out = {};
    const text = (p) => p.then((v) => ({ok: v}), (e) => ({error: e}));
    out.setup = await text(__SHELL__.invoke("vemo_setup_password", {password: "a long enough password"}));
    out.status = await text(__SHELL__.invoke("vemo_status"));
    const sealed = await __SHELL__.invoke("mail_seal_attachment", new Uint8Array([1, 2, 3, 4]),
                                          {headers: {"x-attachment-name": btoa("notes.txt")}});
    out.sealed = {bytes: sealed instanceof Uint8Array, length: sealed.length};
    const every = new Uint8Array(256).map((_, i) => i);
    const opened = await __SHELL__.invoke("mail_open_attachment", every,
                                          {headers: {"x-attachment-id": "plain-1", "x-attachment-encrypted": "0"}});
    out.opened = opened instanceof Uint8Array && opened.length === 256 && opened.every((b, i) => b === i);
    out.noHeader = await text(__SHELL__.invoke("mail_seal_attachment", new Uint8Array([1])));
    out.missingKey = await text(__SHELL__.invoke("vemo_unlock", {}));
    out.unknown = await text(__SHELL__.invoke("no_such_command"));
    const dup = await fetch("/__invoke/vemo_unlock", {method: "POST",
        headers: {"content-type": "application/json"}, body: '{"password": "a", "password": "b"}'});
    out.duplicate = {status: dup.status, text: await dup.text()};
    out.version = await text(__SHELL__.plugin("app", "version"));
    out.open = await text(__SHELL__.plugin("opener", "open_url", {url: "https://example.org/help"}));
    out.openFile = await text(__SHELL__.plugin("opener", "open_url", {url: "file:///etc/passwd"}));
    out.clipboard = await text(__SHELL__.plugin("clipboard", "write_text", {text: "xé"}));
    out.pasted = await text(__SHELL__.plugin("clipboard", "read_text"));
    return JSON.stringify(out);
  )JS");
  // A command without a result answers JSON null, which arrives as {"ok": null}.
  EXPECT_EQ(r["setup"], json({{"ok", nullptr}})) << r.dump();
  EXPECT_EQ(r["status"]["ok"]["unlocked"], true);
  // Unlocked without a mail key: the seal answers zero bytes ("upload it as it is").
  EXPECT_EQ(r["sealed"], json({{"bytes", true}, {"length", 0}}));
  // The body holds each value from 0 to 255 once. Handling it as text on the way would show: a
  // zero could end it early, and values from 128 up would be re-encoded.
  EXPECT_EQ(r["opened"], true) << "every byte value through body and reply";
  EXPECT_EQ(r["noHeader"], json({{"error", "missing x-attachment-name"}}));
  EXPECT_EQ(r["missingKey"], json({{"error",
                                    "invalid args `password` for command `vemo_unlock`: "
                                    "command vemo_unlock missing required key password"}}));
  EXPECT_EQ(r["unknown"], json({{"error", "Command no_such_command not found"}}));
  // Sent with a bare fetch, because JSON.stringify cannot write the same key twice.
  EXPECT_EQ(r["duplicate"]["status"], 400);
  EXPECT_NE(r["duplicate"]["text"].get<std::string>().find("duplicate field `password`"),
            std::string::npos)
      << r["duplicate"];
  EXPECT_EQ(r["version"], json({{"ok", "2.42.1"}}));
  EXPECT_EQ(r["open"], json({{"ok", nullptr}}));
  EXPECT_TRUE(r["openFile"].contains("error"));
  EXPECT_EQ(r["clipboard"], json({{"ok", nullptr}}));
  // In UTF-8 this text is three bytes (78 C3 A9), so a length counted in characters would cut it
  // short.
  EXPECT_EQ(r["pasted"], json({{"ok", "x\u00e9"}})) << "through the display's clipboard";
  // The refused file: URL never came to the launcher. This compares the whole record, so no
  // earlier test may open a link.
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/help"});
  // The script awaited each of its calls, so none may still be open.
  EXPECT_EQ(window_->outstanding(), 0);

  // With a mail key loaded the seal answers the sealed file: longer than the plain one and
  // not holding it.
  const vemo::local_mail::testing::MailKeyring ring({1});
  {
    // The braces release the lock before the script runs. The seal depends on these keys, and this
    // thread waits for its reply, so holding the lock longer could block both.
    std::lock_guard lock(program_->state->mail_keys_mu);
    program_->state->mail_keys = ring.opened({1});
  }
  // The latin1 decoder maps each byte to one character, so sealed bytes that are not valid UTF-8
  // cannot disturb the search for the plain text.
  const json sealed = js_json(R"JS(
    const plain = new TextEncoder().encode("the plain text of notes.txt");
    const s = await __SHELL__.invoke("mail_seal_attachment", plain,
                                     {headers: {"x-attachment-name": btoa("notes.txt")}});
    const text = new TextDecoder("latin1").decode(s);
    return JSON.stringify({bytes: s instanceof Uint8Array, longer: s.length > plain.length,
                           clear: text.includes("plain text")});
  )JS");
  EXPECT_EQ(sealed, json({{"bytes", true}, {"longer", true}, {"clear", false}})) << sealed;
}

TEST_F(WindowTest, WindowNeverLeavesTheAppOrigin) {
  // Earlier tests have left links in the record, so only the entries from this count on are
  // compared.
  const auto before = opened().size();
  const std::string start = view_uri();
  ASSERT_TRUE(window::is_app_url(start)) << start;
  run_js(R"JS(
    const a = document.createElement("a");
    a.href = "https://example.org/from-a-mail";
    document.body.append(a);
    a.click();
    window.__popup = window.open("https://example.org/popup") === null;
    return "null";
  )JS");
  // The clicked link must be recorded before the next navigation starts, so that the two attempts
  // do not mix.
  spin_until([&] { return opened().size() > before; }, std::chrono::seconds(10));
  run_js("location.href = 'https://example.com/elsewhere'; return 'null';");
  // A refused navigation gives no signal to wait for, so it gets a fixed time in which a wrong one
  // would show.
  spin_for(std::chrono::milliseconds(800));
  EXPECT_EQ(view_uri(), start);
  // A null from window.open means no popup came up. That the variable is still there also shows
  // the page was not reloaded, which would have dropped it.
  EXPECT_EQ(js_json("return JSON.stringify(window.__popup);"), true);
  const auto all = opened();
  // Equality with a one-element list also proves that neither the popup's URL nor the script's
  // navigation was handed to the launcher.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            std::vector<std::string>{"https://example.org/from-a-mail"})
      << "a followed link goes to the system's handler; a script's navigation goes nowhere";
  // Content put in the view under another origin does not load either.
  webkit_web_view_load_html(window_->view(), "<p>elsewhere</p>", "https://evil.example/");
  spin_for(std::chrono::milliseconds(800));
  EXPECT_EQ(view_uri(), start);
  // The page is still the app's, with its global object.
  EXPECT_EQ(js_json("return JSON.stringify(typeof __SHELL__.invoke);"), "function");
}

TEST_F(WindowTest, WindowHasTheConfiguredTitleSizesAndIcon) {
  GtkWindow* win = GTK_WINDOW(window_->widget());
  EXPECT_STREQ(gtk_window_get_title(win), "Tarnwick");
  gint w = 0, h = 0;
  // Reads the default size and not the current one, which a window manager may change.
  gtk_window_get_default_size(win, &w, &h);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);
  // The minimum is set on the web view, not on the window, so it is the page's area that cannot
  // shrink below it.
  gtk_widget_get_size_request(GTK_WIDGET(window_->view()), &w, &h);
  EXPECT_EQ(w, 480) << "the smallest the page may get";
  EXPECT_EQ(h, 400);
  EXPECT_TRUE(gtk_window_get_resizable(win));
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_NE(icons, nullptr);
  auto* icon = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  // Only the list belongs to the caller; the icons in it stay GTK's, so they are not unreferenced.
  g_list_free(icons);
}

// Covers two things that parsed JSON would hide or never reach: the depth limit while a body is
// read, and the order of keys in an answer.
TEST_F(WindowTest, DeepBodiesAreRefusedWhereTheyAreReadAndAnswersKeepTheirOrder) {
  // Each repeat in nested(n) opens an object and an array, so an even n gives n levels, and the
  // enclosing object adds one. nested(126) makes 127 levels, within the limit of 128; the next
  // even value would make 129.
  const json r = js_json(R"JS(
    const nested = (n) => '{"k":['.repeat(n / 2) + '1' + ']}'.repeat(n / 2);
    const post = async (command, body) => {
      const res = await fetch("/__invoke/" + command, {method: "POST",
          headers: {"content-type": "application/json"}, body});
      return {status: res.status, text: await res.text()};
    };
    const fields = '{"event":"ui.deep","level":"info","fields":';
    const out = {};
    out.fields = await post("diag_log", fields + nested(100000) + '}');
    out.changes = await post("mail_local_set_preferences", '{"changes":' + nested(100000) + '}');
    out.any = await post("sync_status", '{"x":' + nested(300000) + '}');
    out.deepest = await post("diag_log", fields + nested(126) + '}');
    out.status = await post("sync_status", '{}');
    return JSON.stringify(out);
  )JS");
  const json deep = {{"status", 400}, {"text", "nested deeper than 128 levels"}};
  EXPECT_EQ(r["fields"], deep);
  EXPECT_EQ(r["changes"], deep);
  // make_request parses the body before there is a request to route, so the depth is refused
  // whatever the command and its arguments are.
  EXPECT_EQ(r["any"], deep);
  EXPECT_EQ(r["deepest"], (json{{"status", 200}, {"text", "null"}}));
  // Compared as text, because nlohmann's json sorts keys when it parses; only the raw string shows
  // that phase comes first and error last.
  EXPECT_EQ(r["status"],
            (json{{"status", 200},
                  {"text", R"({"phase":"stopped","last_synced_at":null,"error":null})"}}));
}

// Guards against a page that loads and answers scripts but draws nothing.
TEST_F(WindowTest, SnapshotShowsThePage) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      window_->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Shot*>(data);
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
        out->done = true;
      },
      &shot);
  spin_until([&] { return shot.done; }, std::chrono::seconds(30));
  ASSERT_NE(shot.surface, nullptr);
  ASSERT_EQ(cairo_surface_write_to_png(shot.surface, TARNWICK_SNAPSHOT), CAIRO_STATUS_SUCCESS);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_surface_destroy(image);
  // Reading the PNG back gives an image surface, whose pixels can be accessed directly, and shows
  // that the written file is complete.
  image = cairo_image_surface_create_from_png(TARNWICK_SNAPSHOT);
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  // The stride counts bytes and may include padding, so it is applied to the byte pointer before
  // the cast to 32-bit pixels.
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  EXPECT_GE(w, 480);
  EXPECT_GE(h, 400);
  std::set<std::uint32_t> colours;
  // Every second pixel of every second row is enough: at 480 by 400 that is 240 * 200 = 48,000
  // samples out of 192,000 pixels.
  for (int y = 0; y < h; y += 2) {
    const auto* row =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; x += 2) colours.insert(row[x]);
  }
  // A blank page would give a single colour, while text and images give many.
  EXPECT_GT(colours.size(), 8u) << "an empty or uniform snapshot";
  cairo_surface_destroy(image);
  cairo_surface_destroy(shot.surface);
}

// Leaves "light" in the page's storage, so a test that expects the default theme has to run before
// this one.
TEST_F(WindowTest, LocalStorageSurvivesTheWindow) {
  run_js("localStorage.setItem('user.theme', 'light'); return 'null';");
  delete window_;
  // Cleared before the new window is built, so that the teardown cannot delete the old one again
  // if the constructor throws.
  window_ = nullptr;
  window_ = new window::AppWindow(*program_, events_);
  // SetUp checked the old window, so the new page needs its own wait. The program and the events
  // object are kept; only the window is new.
  spin_until([] { return page_ready(); }, std::chrono::seconds(60));
  ASSERT_TRUE(page_ready());
  EXPECT_EQ(js_json("return JSON.stringify(localStorage.getItem('user.theme'));"), "light");
  // The entry page's first script read it before the page rendered.
  EXPECT_EQ(js_json("return JSON.stringify(document.documentElement.dataset.theme);"), "light");
  // SetUpTestSuite pointed XDG_DATA_HOME at this directory, so the page's data must lie under the
  // test's own home.
  EXPECT_TRUE(fs::exists(home_ / "XDG_DATA_HOME" / "co.quillory.tarnwick" / "webview" / "data"));
}
