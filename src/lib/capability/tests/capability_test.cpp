// The window capability: who may call what (window, page origin, grant), and what the
// HTTP, file and opener scopes admit, including addresses written to fool text matching.
#include <gtest/gtest.h>

#include <set>

#include "src/lib/capability/checker.hpp"
#include "src/lib/capability/scope.hpp"

namespace app_lib::capability {
namespace {

// A page origin outside the program. RefusalsSayWhy expects it quoted back unchanged in the
// messages, so changing it means changing those strings too.
constexpr std::string_view kRemote = "https://evil.test";

// Test domains that do not nest, so a sub-domain case shows which entry admitted it.
const CapabilitySettings kSettings{"mailhost.example", "product.test"};

// The local static is built on the first call and then shared by the tests in this process. It is
// const, so no test can alter the permission set that another test reads.
const AccessChecker& checker() {
  static const AccessChecker c(manifests(), resolved_permissions(kSettings));
  return c;
}

// Entry 1 can stand for the scope of any granted http operation, because ResolvedSetShape checks
// that they all equal it. Each call builds a separate HttpScope, so what allow_server adds in one
// test is not seen in another. If a pattern does not read, the failure is recorded and a scope
// without allow entries comes back, which keeps the caller running.
HttpScope http_scope() {
  const auto& scope = checker().permissions().command_scopes.at(1);
  auto s = HttpScope::from_patterns(scope.allow, scope.deny);
  EXPECT_TRUE(s.has_value());
  return s.value_or(HttpScope{});
}

// Picks the decision function a row is sent through in the switch below. Operation and OwnCommand
// depend on the window and the origin; the other three judge the subject alone.
enum class Kind { Operation, OwnCommand, Http, Fs, Opener };

// Http, Fs and Opener rows leave window and origin empty. The views refer to string literals or to
// kAppOrigin, so they outlive the table.
struct Case {
  Kind kind;
  std::string_view subject;  // operation "component.operation", command, URL or path
  std::string_view window;
  std::string_view origin;
  bool admitted;
};

// A row fixes only whether its subject is admitted; RefusalsSayWhy covers the wording of refusals.
// Many refused rows sit one step from an admitted one, such as "Main" or "main2" beside "main", so
// a match that ignores case or stops at a prefix fails here.
TEST(CapabilityTest, CheckerAndScopes) {
  const std::string_view app = kAppOrigin;
  const Case cases[] = {
      // Window "main" and the program's own pages only.
      {Kind::Operation, "window.inner_size", "main", app, true},
      {Kind::Operation, "window.inner_size", "second", app, false},
      {Kind::Operation, "window.inner_size", "Main", app, false},
      {Kind::Operation, "window.inner_size", "main2", app, false},
      {Kind::Operation, "window.inner_size", "main", kRemote, false},
      {Kind::Operation, "window.inner_size", "main", "", false},
      {Kind::Operation, "window.inner_size", "main", "tarnwick://localhost.evil.test", false},
      {Kind::Operation, "window.toggle_maximize", "main", app, true},
      {Kind::Operation, "window.set_size", "main", app, false},
      {Kind::Operation, "window.close", "main", app, false},
      {Kind::Operation, "webview.create", "main", app, false},
      {Kind::Operation, "clipboard.write_html", "main", app, false},
      {Kind::Operation, "http.fetch", "main", app, true},
      {Kind::Operation, "no.such", "main", app, false},
      {Kind::OwnCommand, "vemo_status", "main", app, true},
      {Kind::OwnCommand, "vemo_sign_request", "main", kRemote, false},
      {Kind::OwnCommand, "mail_decrypt", "other", app, false},
      {Kind::OwnCommand, "vemo_device_bearer", "main", "http://localhost:5010", false},
      // HTTP: loopback over plain http on any port, the two domains over https.
      {Kind::Http, "http://127.0.0.1:3000/vemo/register/init", "", "", true},
      {Kind::Http, "http://LOCALHOST/", "", "", true},
      // The IPv6 loopback only at a registered server's address (UserChosenServerAddress).
      {Kind::Http, "http://[::1]:3000/", "", "", false},
      {Kind::Http, "http://[0:0:0:0:0:0:0:1]/", "", "", false},
      {Kind::Http, "https://[::1]/", "", "", false},
      {Kind::Http, "https://localhost/", "", "", false},
      {Kind::Http, "http://mailhost.example/", "", "", false},
      {Kind::Http, "https://mailhost.example/mail?page=1", "", "", true},
      {Kind::Http, "https://a.b.mailhost.example/", "", "", true},
      {Kind::Http, "https://evilmailhost.example/", "", "", false},
      {Kind::Http, "https://mailhost.example:8443/", "", "", false},
      {Kind::Http, "https://product.test/", "", "", false},
      {Kind::Http, "https://app.product.test/", "", "", true},
      {Kind::Http, "ws://localhost:1/", "", "", false},
      // Addresses whose text holds an admitted host that is not the host.
      {Kind::Http, "https://mailhost.example@evil.test/", "", "", false},
      {Kind::Http, "http://localhost:80@evil.test/", "", "", false},
      {Kind::Http, "https://evil.test#@mailhost.example/", "", "", false},
      {Kind::Http, "https://evil.test?@mailhost.example/", "", "", false},
      {Kind::Http, "https://evil.test\\@mailhost.example/", "", "", false},
      {Kind::Http, "https://user:pw@mailhost.example/", "", "", false},
      {Kind::Http, "https://mailhost%2Eexample/", "", "", false},
      {Kind::Http, "https://%6dailhost.example/", "", "", false},
      {Kind::Http, "https://mailhost.example./", "", "", false},
      {Kind::Http, "https://mailhost.example.evil.test/", "", "", false},
      {Kind::Http, "http://127.0.0.1.evil.test/", "", "", false},
      {Kind::Http, "http://0x7f.0.0.1/", "", "", false},
      {Kind::Http, "http://2130706433/", "", "", false},
      {Kind::Http, "http://127.1/", "", "", false},
      {Kind::Http, "http://[::1%25eth0]/", "", "", false},
      {Kind::Http, "https://mail host.example/", "", "", false},
      // Files: exactly the paths chosen in a save dialog.
      {Kind::Fs, "/home/u/Downloads/report.pdf", "", "", true},
      {Kind::Fs, "/home/u/Downloads/./report.pdf", "", "", true},
      {Kind::Fs, "/home/u/Downloads/other.pdf", "", "", false},
      {Kind::Fs, "/home/u/Downloads", "", "", false},
      {Kind::Fs, "/home/u/Downloads/report.pdf/x", "", "", false},
      {Kind::Fs, "/home/u/.local/share/co.quillory.tarnwick/vemo.sqlite", "", "", false},
      {Kind::Fs, "/home/u/.bashrc", "", "", false},
      {Kind::Fs, "Downloads/report.pdf", "", "", false},
      {Kind::Fs, "/etc/passwd", "", "", false},
      // The opener: mail addresses, telephone numbers, web addresses.
      {Kind::Opener, "mailto:someone@example.org", "", "", true},
      {Kind::Opener, "tel:+441234567890", "", "", true},
      {Kind::Opener, "http://example.org/a", "", "", true},
      {Kind::Opener, "HTTPS://Example.org/", "", "", true},
      {Kind::Opener, "file:///etc/passwd", "", "", false},
      {Kind::Opener, "javascript:alert(1)", "", "", false},
      {Kind::Opener, "tarnwick://localhost/index.html", "", "", false},
      {Kind::Opener, "smb://server/share", "", "", false},
      {Kind::Opener, "mailto:", "", "", false},
      {Kind::Opener, "https://", "", "", false},
      {Kind::Opener, "https://example.org/\x01", "", "", false},
  };
  // One const scope serves all the Http rows, so no row can widen what a later row sees and their
  // order does not matter.
  const HttpScope http = http_scope();
  FsScope fs;
  // The Fs rows are judged against this path, so it has to be admitted before the loop. The row
  // with "/./" must be admitted as well, which holds only if paths are compared after normalising;
  // the parent folder and a path below the file must both stay refused.
  fs.admit_chosen("/home/u/Downloads/report.pdf");
  fs.admit_chosen("relative/chosen.pdf");  // never taken
  for (const auto& c : cases) {
    // The rows share a single EXPECT_EQ, so without this trace a failure would not tell which row
    // it came from.
    SCOPED_TRACE(std::string(c.subject) + " window=" + std::string(c.window) +
                 " origin=" + std::string(c.origin));
    const Caller caller{c.window, c.origin};
    bool got = false;
    switch (c.kind) {
      case Kind::Operation: {
        // Splits at the first dot: "window.inner_size" gives component "window" and operation
        // "inner_size". An Operation subject needs a dot; without one, find returns npos, npos + 1
        // wraps to 0, and the whole text would be used for both halves.
        const auto dot = c.subject.find('.');
        got = checker()
                  .check({std::string(c.subject.substr(0, dot)),
                          std::string(c.subject.substr(dot + 1))},
                         caller)
                  .has_value();
        break;
      }
      case Kind::OwnCommand:
        got = checker().check_own_command(c.subject, caller).has_value();
        break;
      case Kind::Http:
        got = http.check(c.subject).has_value();
        break;
      case Kind::Fs:
        got = fs.admits(std::filesystem::path(c.subject));
        break;
      case Kind::Opener:
        got = check_openable(c.subject).has_value();
        break;
    }
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(got, c.admitted);
  }
}

// The texts are compared exactly, so rewording a refusal means updating this test. The first two
// callers each differ from an admitted caller in one respect, window or origin, which shows that
// the message names the respect that failed.
TEST(CapabilityTest, RefusalsSayWhy) {
  const Caller other{"second", kAppOrigin};
  const Caller remote{"main", kRemote};
  EXPECT_EQ(checker().check({"window", "title"}, other).error(),
            "window.title not allowed on window \"second\"");
  EXPECT_EQ(checker().check({"window", "title"}, remote).error(),
            "window.title not allowed from a page of origin \"https://evil.test\"");
  // Window and origin are both right here, so the missing grant is the only ground left for
  // refusing.
  EXPECT_EQ(checker().check({"window", "set_title"}, Caller{"main", kAppOrigin}).error(),
            "window.set_title not allowed: no grant for this operation");
  EXPECT_EQ(checker().check_own_command("vemo_status", remote).error(),
            "Command vemo_status not allowed from a page of origin \"https://evil.test\"");
  // The expected text ends at the origin: neither the path "/x" nor the query "token=1" may
  // appear, so a value carried in a query does not end up in an error message.
  EXPECT_EQ(http_scope().check("https://evil.test/x?token=1").error(),
            "url not allowed on the configured scope: https://evil.test");
}

// The set as built: every grant local to "main", the HTTP client's operations bound by
// five identical scopes, nothing denied, and every grant an operation its manifest offers.
TEST(CapabilityTest, ResolvedSetShape) {
  const auto& set = checker().permissions();
  EXPECT_TRUE(set.denied.empty());
  // Even with this flag false, the OwnCommand rows of CheckerAndScopes expect refusals for another
  // window or a foreign origin, so the flag must not be read as "own commands are open to every
  // caller".
  EXPECT_FALSE(set.own_commands_checked);
  // Pins the size of the whole grant set, so an added or dropped grant shows up here even when no
  // other test names the operation.
  EXPECT_EQ(set.allowed.size(), 149u);
  std::set<std::string> components;
  for (const auto& [op, grants] : set.allowed) {
    SCOPED_TRACE(op.name());
    EXPECT_TRUE(checker().offers(op));
    components.insert(op.component);
    // ASSERT, because the lines below index grants[0], which must not be touched when the list is
    // empty.
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_EQ(grants[0].context, ExecutionContext::Local);
    // Compares two booleans, so it holds in both directions: an http operation must carry a
    // command scope and any other operation must not.
    EXPECT_EQ(grants[0].command_scope.has_value(), op.component == "http");
    auto admitted = checker().check(op, Caller{"main", kAppOrigin});
    ASSERT_TRUE(admitted.has_value());
    if (op.component == "http") {
      // The scope is handed over by pointer, so it is checked for null before the next line
      // dereferences it.
      ASSERT_NE(admitted->command_scope, nullptr);
      EXPECT_EQ(*admitted->command_scope, set.command_scopes.at(1));
    }
  }
  // Components with at least one grant. The manifest count below is one higher, so the two numbers
  // are not meant to agree: a component can have a manifest without any of its operations being
  // granted.
  EXPECT_EQ(components.size(), 17u);
  EXPECT_EQ(manifests().size(), 18u);
  ASSERT_EQ(set.command_scopes.size(), 5u);
  EXPECT_EQ(set.global_scopes.at("opener").allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  // The configured file scope starts empty. In these tests a file becomes admissible only when
  // FsScope::admit_chosen is called at run time.
  EXPECT_TRUE(set.global_scopes.at("fs").allow.empty());
}

// Follows a scope before and after the user's server is added. What allow_server adds belongs to
// that one object, which is why a fresh http_scope() further down still refuses the IPv6 loopback.
TEST(CapabilityTest, UserChosenServerAddress) {
  HttpScope scope = http_scope();
  // Mixed case and a base path on purpose: the host must match in lower case, and "/base" must not
  // restrict anything, since "/vemo/devices" on the same host and port is admitted below.
  ASSERT_TRUE(scope.allow_server("https://Mail.Example.ORG:8443/base").has_value());
  ASSERT_TRUE(scope.allow_server("http://[::1]:3000").has_value());
  ASSERT_TRUE(scope.allow_server("http://localhost:5010").has_value());
  // The row with "[0:0::1]" is admitted because the URL reader rewrites that address to "::1", the
  // same host text that "[::1]" gives. "[::2]" is a different address and not the loopback, so
  // sharing the port does not help it.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://mail.example.org:8443/vemo/devices", true},
      {"https://mail.example.org/", false},  // another port
      {"http://mail.example.org:8443/", false},
      {"https://x.mail.example.org:8443/", false},
      // Plain http to the IPv6 loopback: the registered server's port alone.
      {"http://[::1]:3000/vemo/register/init", true},
      {"http://[0:0::1]:3000/", true},
      {"http://[::1]:3001/", false},
      {"http://[::1]/", false},
      {"https://[::1]:3000/", false},
      {"http://[::2]:3000/", false},
  };
  for (const auto& [url, admitted] : cases) {
    EXPECT_EQ(scope.check(url).has_value(), admitted) << url;
  }
  // Without the registration the IPv6 loopback is refused on every port.
  EXPECT_FALSE(http_scope().check("http://[::1]:3000/").has_value());
  // "::2" gets the same answer as an ordinary host over plain http: the http exception covers the
  // loopback and not IPv6 in general.
  EXPECT_EQ(scope.allow_server("http://[::2]:3000").error(),
            "Server address must start with https://");
  EXPECT_EQ(scope.allow_server("http://mail.example.org").error(),
            "Server address must start with https://");
  EXPECT_FALSE(scope.allow_server("https://a@mail.example.org").has_value());
}

TEST(CapabilityTest, UrlReaderKeepsWhatItChecked) {
  // No path before the query: the authority ends at "?", so the reader puts "/" in front and the
  // target becomes "/?q=1", while "#frag" is dropped.
  auto url = parse_url("HTTPS://User@Mail.Example.ORG:8443?q=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "mail.example.org");
  EXPECT_EQ(url->port, 8443);
  EXPECT_TRUE(url->has_userinfo);
  EXPECT_EQ(url->target, "/?q=1");
  EXPECT_EQ(url->origin(), "https://mail.example.org:8443");
  // The written port 80 equals the default for http, so authority() leaves it out and yields
  // "[::1]".
  auto v6 = parse_url("http://[0:0::1]:80/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->authority(), "[::1]");
  // A "//" reference borrows only the scheme of the base. Port 8443 is not carried over, so the
  // new URL gets 443 and its origin shows no port.
  auto moved = resolve_location(*url, "//other.example/p");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->origin(), "https://other.example");
  // An absolute path keeps the host and port of the base. The user-info is lost, because the new
  // URL is built from origin(), which leaves it out.
  auto path = resolve_location(*url, "/next?x");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->origin(), "https://mail.example.org:8443");
  EXPECT_EQ(path->target, "/next?x");
  EXPECT_FALSE(resolve_location(*url, "relative/page").has_value());
}

TEST(CapabilityTest, WindowNeverLeavesTheAppOrigin) {
  // The refused rows in the program's own scheme each change one part of the origin: a longer
  // host, a user-info part, or a port. A comparison that looks at the host alone would let the
  // last two stay.
  const std::pair<std::string_view, Navigation> cases[] = {
      {"tarnwick://localhost/index.html", Navigation::Stay},
      {"tarnwick://localhost/mail/archive/1?x#y", Navigation::Stay},
      {"tarnwick://localhost.evil.test/", Navigation::Refuse},
      {"tarnwick://evil@localhost/", Navigation::Refuse},
      {"tarnwick://localhost:8080/", Navigation::Refuse},
      {"https://example.org/newsletter", Navigation::OpenExternally},
      {"http://example.org/", Navigation::OpenExternally},
      {"mailto:someone@example.org", Navigation::OpenExternally},
      {"tel:+441234", Navigation::OpenExternally},
      {"file:///home/u/.bashrc", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"data:text/html,<b>x</b>", Navigation::Refuse},
      {"about:blank", Navigation::Refuse},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(decide_navigation(url), expected) << url;
  }
}

// The pattern is the first argument and must cover the whole text. "*" may stand for nothing or
// for a run, as "aaai" in "maaain", while "?" takes exactly one character, so "ma?n" does not
// match "man".
TEST(CapabilityTest, LabelGlobs) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mainx"));
  EXPECT_TRUE(glob_match("m*n", "maaain"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("ma?n", "main"));
  EXPECT_FALSE(glob_match("ma?n", "man"));
}

}  // namespace
}  // namespace app_lib::capability
