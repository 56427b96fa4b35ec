// Comparison keys of mail addresses. Two addresses that differ only in form (letter case,
// trailing dots of the host, a quoted local part that needs no quotes, a host written in
// Unicode or in its "xn--" form, a "mailto:" prefix outside plain ASCII) reduce to the same
// key, so the sender history can recognise a stored contact whatever form the sender's
// address arrives in. Keys are only compared, never shown or stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemo::local_mail::sender_history {

// Removes the address white space from both ends: U+0009..U+000D, U+0020, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF (not U+0085).
[[nodiscard]] std::string address_trim(std::string_view text);

// The trimmed address lower-cased in ASCII only: how an address is compared with a stored
// contact_email passed through SQLite's LOWER(TRIM(...)).
[[nodiscard]] std::string normalised_address(std::string_view address);

// The address's comparison key. Never fails: an address that does not split into a usable
// local part and host gives the trimmed address lower-cased.
[[nodiscard]] std::string address_key(std::string_view address);

// The host of "http://" + `host` as a URL parser of the WHATWG URL Standard serialises it
// (percent-decoding, UTS #46 to ASCII, IPv4 number forms, bracketed IPv6 literals), or none
// when that URL does not parse. Exposed for tests.
[[nodiscard]] std::optional<std::string> url_host(std::string_view host);

}  // namespace vemo::local_mail::sender_history
