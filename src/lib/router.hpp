// The command router: one table of every command the interface may invoke. A row is a
// name, a kind, the argument list in reading order, and a body; the router reads the
// arguments, calls the body and answers with its value, its bytes or its error text.
//
// Adding a command is one row in its family's list (src/lib/rows_<family>.cpp, see
// command_rows.hpp):
//
//   sync_command("vemo_unlock", vemo::vemo_unlock,
//                App{}, State<vemo::AppState>{}, Arg<std::string>{"password"}),
//   task_command("mail_local_threads", local_mail::mail_local_threads,     // task.hpp
//                State<vemo::AppState>{}, Arg<View>{"view"},
//                Arg<std::optional<std::uint32_t>>{"page"},
//                Arg<std::optional<std::uint32_t>>{"per_page"}),
//
// List the injected values first (App before State), then the payload arguments in the
// order the command reads them: reading stops at the first that fails, and that one is
// the one reported. (push_token_set is the one row that reads its token before its state.)
// The body takes the read values in the same order: `App` gives `const AppHandle&`,
// `State<T>` gives `T&` (the registered state), `Req` gives `const Request&` (raw body and
// headers), `Arg<T>{"key"}` gives `T`. Argument types: std::string, SecretText (a
// password, phrase or token), bool, std::uint32_t,
// std::vector<std::string>, JsonObject, View, Kind, Sort, std::optional of any of them
// (missing or null is "not given"), and any type with an nlohmann from_json or an
// ArgReader<T> specialisation. A sync body returns a JSON-convertible value, void, Bytes,
// Reply, or std::expected of those with an error that is std::string or has to_string().
// A task body may also return asio::awaitable of any of these.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/lib/app_handle.hpp"
#include "src/lib/request.hpp"
#include "vemo-sync-core/src/base/secret_text.hpp"

namespace app_lib {

enum class CommandKind { Sync, Task };

// What a row's body gets to see of one invocation.
struct Call {
  AppHandle app;
  Request request;
};

// One row of the table. `run` answers through call.request.responder (a task row
// answers later, from its task).
struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  std::function<void(Call)> run;
};

// Decides whether the caller of a request (its window and page origin) may run a row:
// nothing when it may, otherwise the refusal's text, which the caller receives.
using Admit = std::function<std::optional<std::string>(const CommandEntry&, const Request&)>;

// Routes requests over a table. Holds no state of its own between requests.
class Router {
 public:
  // `admit`, when set, is asked before every row runs. A name the table lacks goes to
  // `next` when there is one (the plugin operations behind the program's own commands);
  // `next` must outlive the router.
  explicit Router(std::vector<CommandEntry> table, Admit admit = {},
                  const Router* next = nullptr);

  // True when the name is in the table (or in `next`): the request is (or will be)
  // answered, with the refusal's text when the caller may not run it. False for any
  // other name, and the request is released unanswered.
  bool route(Call call) const;

  [[nodiscard]] const CommandEntry* find(std::string_view name) const;
  [[nodiscard]] std::span<const CommandEntry> entries() const { return table_; }

 private:
  std::vector<CommandEntry> table_;  // sorted by name
  Admit admit_;
  const Router* next_ = nullptr;
};

// The program's one command table (src/lib/command_table.cpp): its rows answer only the
// program's own pages in window "main"; other names go on to the plugin operations
// (src/lib/plugins/table/plugin_table.hpp).
[[nodiscard]] const Router& command_router();

// The shell's command handler: routes over the program's table.
inline bool route_command(Call call) { return command_router().route(std::move(call)); }

// Any JSON object (its values of any type).
struct JsonObject {
  nlohmann::json value = nlohmann::json::object();
};

// The enumerations the interface sends as lower-case strings.
enum class View { Inbox, Pinned, Archive };
enum class Kind { Pdf, Image, Document, Spreadsheet, Archive, Other };
enum class Sort { Newest, Oldest, Largest, Name };

template <class E>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names, in value order
template <>
struct EnumNames<View> {
  static constexpr std::array<std::string_view, 3> names{"inbox", "pinned", "archive"};
};
template <>
struct EnumNames<Kind> {
  static constexpr std::array<std::string_view, 6> names{"pdf",         "image",   "document",
                                                         "spreadsheet", "archive", "other"};
};
template <>
struct EnumNames<Sort> {
  static constexpr std::array<std::string_view, 4> names{"newest", "oldest", "largest", "name"};
};

// Reads one argument value (never null: the router handles null and missing) or says
// why it is not one. Specialise for a type that has no nlohmann from_json.
template <class T>
struct ArgReader;

namespace detail {
[[nodiscard]] std::string describe(const nlohmann::json& value);
[[nodiscard]] std::string expected_but(std::string_view what, const nlohmann::json& value);
}  // namespace detail

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(detail::expected_but("a string", v));
    return v.get<std::string>();
  }
};
// A secret text argument (the master password, the recovery phrase, a token): read into a
// buffer that is zeroed when the value goes; the request's own copy is wiped with its body.
template <>
struct ArgReader<vemo_sync_core::SecretText> {
  static std::expected<vemo_sync_core::SecretText, std::string> read(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(detail::expected_but("a string", v));
    return vemo_sync_core::SecretText::copy_of(v.get_ref<const std::string&>());
  }
};
template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(detail::expected_but("a boolean", v));
    return v.get<bool>();
  }
};
template <>
struct ArgReader<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> read(const nlohmann::json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffffffffu) {
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
        v.get<std::int64_t>() <= 0xffffffff) {
      return static_cast<std::uint32_t>(v.get<std::int64_t>());
    }
    return std::unexpected(detail::expected_but("an unsigned 32-bit integer", v));
  }
};
template <>
struct ArgReader<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, std::string> read(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(detail::expected_but("an array of strings", v));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) return std::unexpected(detail::expected_but("a string", e));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
};
template <>
struct ArgReader<JsonObject> {
  static std::expected<JsonObject, std::string> read(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(detail::expected_but("an object", v));
    return JsonObject{v};
  }
};
template <class E>
requires requires { EnumNames<E>::names; }
struct ArgReader<E> {
  static std::expected<E, std::string> read(const nlohmann::json& v) {
    const auto& names = EnumNames<E>::names;
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (s == names[i]) return static_cast<E>(i);
      }
    }
    std::string list;
    for (auto n : names) list += (list.empty() ? "\"" : ", \"") + std::string(n) + "\"";
    return std::unexpected(detail::expected_but("one of " + list, v));
  }
};
// Named record types: whatever their nlohmann from_json accepts.
template <class T>
requires(!requires { EnumNames<T>::names; }) && requires(const nlohmann::json& j) {
  j.template get<T>();
}
struct ArgReader<T> {
  static std::expected<T, std::string> read(const nlohmann::json& v) {
    try {
      return v.template get<T>();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
};

// The argument params of a row, in reading order.
template <class T>
struct Arg {
  std::string_view key;
};
struct App {};  // the application handle
template <class S>
struct State {};  // the registered state of type S
struct Req {};    // the request itself: raw body and headers

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using inner = T;
};

[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reason);
[[nodiscard]] std::string missing_key_reason(std::string_view command, std::string_view key);
[[nodiscard]] std::string bytes_payload_reason(std::string_view command, std::string_view key);
[[nodiscard]] std::string missing_state_reason();
// "command `c` failed: <what>" for a synchronous body that threw.
[[nodiscard]] std::string body_fault_text(std::string_view command, std::string_view what);

template <class Param>
struct ParamTraits;

template <class T>
struct ParamTraits<Arg<T>> {
  using Held = T;
  static bool read(std::string_view command, const Call& call, const Arg<T>& param,
                   std::optional<Held>& out, std::string& error) {
    const auto* object = std::get_if<nlohmann::json>(&call.request.payload);
    if (object == nullptr) {
      error = invalid_args_text(param.key, command, bytes_payload_reason(command, param.key));
      return false;
    }
    const nlohmann::json* value = nullptr;
    if (object->is_object()) {
      auto it = object->find(param.key);
      if (it != object->end()) value = &*it;
    }
    if constexpr (is_optional<T>::value) {
      if (value == nullptr || value->is_null()) {
        out.emplace(std::nullopt);
        return true;
      }
      auto r = ArgReader<typename is_optional<T>::inner>::read(*value);
      if (!r) {
        error = invalid_args_text(param.key, command, r.error());
        return false;
      }
      out.emplace(std::move(*r));
      return true;
    } else {
      if (value == nullptr) {
        error = invalid_args_text(param.key, command, missing_key_reason(command, param.key));
        return false;
      }
      auto r = ArgReader<T>::read(*value);
      if (!r) {
        error = invalid_args_text(param.key, command, r.error());
        return false;
      }
      out.emplace(std::move(*r));
      return true;
    }
  }
  static T&& pass(Held& held) { return std::move(held); }
};

template <>
struct ParamTraits<App> {
  using Held = AppHandle;
  static bool read(std::string_view, const Call& call, const App&, std::optional<Held>& out,
                   std::string&) {
    out.emplace(call.app);
    return true;
  }
  static const AppHandle& pass(Held& held) { return held; }
};

template <class S>
struct ParamTraits<State<S>> {
  using Held = std::shared_ptr<S>;
  static bool read(std::string_view command, const Call& call, const State<S>&,
                   std::optional<Held>& out, std::string& error) {
    auto state = call.app.template state<S>();
    if (!state) {
      error = invalid_args_text("state", command, missing_state_reason());
      return false;
    }
    out.emplace(std::move(state));
    return true;
  }
  static S& pass(Held& held) { return *held; }
};

template <>
struct ParamTraits<Req> {
  using Held = const Request*;
  static bool read(std::string_view, const Call& call, const Req&, std::optional<Held>& out,
                   std::string&) {
    out.emplace(&call.request);
    return true;
  }
  static const Request& pass(Held& held) { return *held; }
};

template <class... S>
using HeldArgs = std::tuple<std::optional<typename ParamTraits<S>::Held>...>;

// Reads every argument in order; stops at the first failure and leaves its text.
template <class... S>
bool read_args(std::string_view command, const Call& call, HeldArgs<S...>& held, std::string& error,
               const S&... params) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (ParamTraits<S>::read(command, call, params, std::get<I>(held), error) && ...);
  }
  (std::index_sequence_for<S...>{});
}

template <class F, class... S>
decltype(auto) call_body(F& body, HeldArgs<S...>& held) {
  return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    return std::invoke(body, ParamTraits<S>::pass(*std::get<I>(held))...);
  }
  (std::index_sequence_for<S...>{});
}

template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return std::string(e);
  } else {
    return e.to_string();
  }
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// A body's value as the reply the interface receives.
template <class T>
Reply to_reply(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Reply>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, Bytes>) {
    return Reply::bytes(std::forward<T>(value));
  } else if constexpr (is_optional<V>::value) {
    if (!value) return Reply::json(nullptr);
    return to_reply(std::move(*value));
  } else if constexpr (is_expected<V>::value) {
    if (!value) return Reply::failure(error_text(value.error()));
    if constexpr (std::is_void_v<typename V::value_type>) {
      return Reply::json(nullptr);
    } else {
      return to_reply(std::move(*value));
    }
  } else {
    try {
      return Reply::json(nlohmann::ordered_json(std::forward<T>(value)));
    } catch (const std::exception& e) {
      return Reply::failure(e.what());
    }
  }
}

// Reads the arguments and runs a synchronous body; the reply it gives.
template <class F, class... S>
Reply run_sync(std::string_view name, const Call& call, F& body, const S&... params) {
  HeldArgs<S...> held;
  std::string error;
  if (!read_args<S...>(name, call, held, error, params...)) return Reply::failure(error);
  if constexpr (std::is_void_v<decltype(call_body<F, S...>(body, held))>) {
    call_body<F, S...>(body, held);
    return Reply::json(nullptr);
  } else {
    return to_reply(call_body<F, S...>(body, held));
  }
}

}  // namespace detail

// A row whose body runs on the main thread inside the router, one at a time.
template <class F, class... S>
CommandEntry sync_command(std::string_view name, F body, S... params) {
  return CommandEntry{name, CommandKind::Sync, [name, body, params...](Call call) mutable {
                        Reply reply = Reply::failure({});
                        try {
                          reply = detail::run_sync(name, call, body, params...);
                        } catch (const std::exception& e) {
                          // The main thread goes on serving; the caller learns why.
                          reply = Reply::failure(detail::body_fault_text(name, e.what()));
                        } catch (...) {
                          reply = Reply::failure(detail::body_fault_text(name, {}));
                        }
                        wipe_body(call.request);
                        call.request.responder.respond(std::move(reply));
                      }};
}

}  // namespace app_lib
