// The front ends' plain copies of what passes between the interface and the core (the master
// password, the recovery phrase, the device token and bearer headers, mail text, attachment
// bytes) are zeroed once used rather than freed as they are: a buffer that grows wipes the
// one it leaves, a request's arguments are wiped once its command has answered, and an answer
// once it has been sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/lib/request.hpp"

namespace app_lib {

// Zeroes `text`'s whole buffer (a shorter text may have left a longer one's bytes behind it)
// and leaves it empty.
void wipe_text(std::string& text);

// Zeroes `n` bytes at `data`.
void wipe_chars(char* data, std::size_t n);

// Zeroes `bytes` and leaves them empty.
void wipe_bytes(std::vector<std::uint8_t>& bytes);

// Appends `n` bytes to `out`. When `out` must grow, its old buffer is zeroed before it is
// freed, so a text built piece by piece leaves no partial copies behind.
void append_wiping(std::string& out, const char* data, std::size_t n);

// Zeroes every string and binary value inside `value` (member names stay: they are argument
// and field names). Walks with a list of its own, never by recursion.
template <class BasicJson>
void wipe_json(BasicJson& value) {
  std::vector<BasicJson*> todo{&value};
  while (!todo.empty()) {
    BasicJson* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      wipe_text(v->template get_ref<typename BasicJson::string_t&>());
    } else if (v->is_binary()) {
      wipe_bytes(v->get_binary());
    } else if (v->is_structured()) {
      for (auto& element : *v) todo.push_back(&element);
    }
  }
}

// The answer's value, bytes and error text, zeroed once it has been sent.
void wipe_reply(Reply& reply);

namespace detail {

// Writes a serializer's output through append_wiping.
class WipingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit WipingOutput(std::string& out) : out_(out) {}
  void write_character(char c) override { append_wiping(out_, &c, 1); }
  void write_characters(const char* s, std::size_t n) override { append_wiping(out_, s, n); }

 private:
  std::string& out_;
};

}  // namespace detail

// `value` as compact JSON text, as dump() writes it with invalid UTF-8 replaced (U+FFFD), but
// built through append_wiping: no partial copy of the text is freed on the way.
template <class BasicJson>
std::string dump_wiping(const BasicJson& value) {
  std::string out;
  nlohmann::detail::serializer<BasicJson> serializer(
      std::make_shared<detail::WipingOutput>(out), ' ', nlohmann::detail::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
  return out;
}

}  // namespace app_lib
