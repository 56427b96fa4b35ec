/*
 * Holds the JavaScript that turns page calls into POST requests and core events into handler
 * calls. In it, invoke picks the body's form from its argument: an ArrayBuffer or a view goes as
 * raw bytes, null or undefined as no body, and other values as JSON. The reply's content type then
 * decides between a Uint8Array and parsed JSON, and a status outside 2xx throws the reply's text.
 * listen stores a handler under a fresh id, and __SHELL_EMIT__ runs the handlers whose name
 * matches.
 */
#include "src/window/bridge_script.hpp"

namespace window {

std::string_view bridge_script() {
  // The first check makes a second run in the same page do nothing, so handlers already registered
  // are kept. Command names are percent-encoded because plugin calls contain ':' and '|':
  // plugin("app", "version") posts to /__invoke/plugin%3Aapp%7Cversion. A handler that throws is
  // logged and the remaining ones still run.
  static constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.__SHELL__) return;

  const violations = window.webkit && window.webkit.messageHandlers &&
                     window.webkit.messageHandlers.cspViolation;
  document.addEventListener("securitypolicyviolation", (e) => {
    if (violations) {
      violations.postMessage(JSON.stringify({
        directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile, line: e.lineNumber,
      }));
    }
  });

  async function invoke(command, args, options) {
    const init = { method: "POST", headers: {}, cache: "no-store" };
    const extra = (options && options.headers) || {};
    for (const name of Object.keys(extra)) init.headers[name] = String(extra[name]);
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      init.body = args;
      init.headers["content-type"] = "application/octet-stream";
    } else if (args !== undefined && args !== null) {
      init.body = JSON.stringify(args);
      init.headers["content-type"] = "application/json";
    }
    let response;
    try {
      response = await fetch("/__invoke/" + encodeURIComponent(command), init);
    } catch (e) {
      throw "the core could not be reached: " + e;
    }
    if (!response.ok) throw await response.text();
    const type = response.headers.get("content-type") || "";
    if (type.startsWith("application/octet-stream")) return new Uint8Array(await response.arrayBuffer());
    return JSON.parse(await response.text());
  }

  const listeners = new Map();  // id -> {name, handler}
  let nextId = 1;
  function unlisten(id) { listeners.delete(id); }
  function listen(name, handler) {
    const id = nextId++;
    listeners.set(id, { name: String(name), handler });
    return Promise.resolve(() => unlisten(id));
  }
  function emit(name, payload) {
    for (const [id, entry] of listeners) {
      if (entry.name !== name) continue;
      try {
        entry.handler({ event: name, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function plugin(name, operation, args) {
    return invoke("plugin:" + name + "|" + operation, args === undefined ? {} : args);
  }

  const shell = Object.freeze({
    invoke,
    plugin,
    event: Object.freeze({ listen, unlisten }),
  });
  Object.defineProperty(window, "__SHELL__", { value: shell, enumerable: false });
  Object.defineProperty(window, "__SHELL_EMIT__", { value: emit, enumerable: false });
})();
)JS";
  return kScript;
}

}  // namespace window
