// The script the window runs at document start in its top frame, before the page's own:
// it defines the global object through which the interface reaches the core.
//
//   const status = await __SHELL__.invoke("vemo_status");             // JSON reply
//   const frame = await __SHELL__.invoke("mail_seal_attachment", bytes,
//                                        {headers: {"x-attachment-name": btoa(name)}});
//   const unlisten = await __SHELL__.event.listen("sync-data", (e) => e.payload.tables);
//   await __SHELL__.plugin("opener", "open_url", {url});
//
// A failed invocation rejects with the error's text. It also reports the page's content
// security policy violations to the window.
#pragma once

#include <string_view>

namespace window {

// The global object's name in the page.
inline constexpr std::string_view kGlobalName = "__SHELL__";
// The message handler that hears of policy violations.
inline constexpr std::string_view kViolationHandler = "cspViolation";

[[nodiscard]] std::string_view bridge_script();

}  // namespace window
