#include "src/vemo/search_index/text.hpp"

#include <array>
#include <cstdint>

#include "src/vemo/search_index/words.hpp"

namespace vemo::search_index::text {
namespace {

using json = nlohmann::json;

// A reference name is 1 to 10 bytes long, so its ";" lies at most 11 bytes after the "&".
// Looking no further keeps a run of "&" without ";" linear.
constexpr std::size_t kMaxEntityName = 10;

// Elements whose content is not visible text.
constexpr std::array<std::string_view, 4> kSkippedElements = {"head", "script", "style", "title"};

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `name` equals the lower-case `lower` once its ASCII letters are lower-cased.
bool equals_lowered(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(name[i]) != lower[i]) return false;
  }
  return true;
}

bool has_non_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = words::decode(text, i);
    if (!d.ok || !words::is_white_space(d.c)) return true;
    i += d.length;
  }
  return false;
}

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = words::decode(text, begin);
    if (!d.ok || !words::is_white_space(d.c)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back up to the start of the last character (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto d = words::decode(text, start);
    if (!d.ok || start + d.length != end || !words::is_white_space(d.c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Reads digits in the radix as an unsigned 32-bit number; a single "+" may lead.
std::optional<std::uint32_t> parse_u32(std::string_view digits, unsigned radix) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Appends the visible character data of an HTML body: one space per tag and per comment,
// nothing of the content of skipped elements.
void reduce_html(std::string& out, std::string_view body) {
  std::string_view skipping;  // the element whose content is dropped; empty when none
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = body.find('<', pos);
    if (lt == std::string_view::npos) {
      if (skipping.empty()) push_text(out, body.substr(pos));
      return;
    }
    if (skipping.empty()) push_text(out, body.substr(pos, lt - pos));
    if (body.substr(lt).starts_with("<!--")) {
      out += ' ';
      pos = lt + 4 + comment_length(body.substr(lt + 4));
      continue;
    }
    const std::size_t gt = body.find('>', lt + 1);
    if (gt == std::string_view::npos) return;  // an unclosed tag drops the rest
    const std::string_view tag = trim_white_space(body.substr(lt + 1, gt - lt - 1));
    const bool closing = tag.starts_with('/');
    std::size_t name_begin = 0;
    while (name_begin < tag.size() && tag[name_begin] == '/') ++name_begin;
    std::size_t name_end = name_begin;
    while (name_end < tag.size() && ascii_alnum(tag[name_end])) ++name_end;
    const std::string_view name = tag.substr(name_begin, name_end - name_begin);
    if (skipping.empty()) {
      if (!closing && !tag.ends_with('/')) {
        for (std::string_view element : kSkippedElements) {
          if (equals_lowered(name, element)) skipping = element;
        }
      }
    } else if (closing && equals_lowered(name, skipping)) {
      skipping = {};
    }
    out += ' ';
    pos = gt + 1;
  }
}

// The message part: its text when that holds more than white space, else its body.
void message_part(std::string& out, bool& first, const json& message) {
  const auto begin_part = [&] {
    if (!first) out += '\n';
    first = false;
  };
  const auto text = message.find("text");
  if (text != message.end() && text->is_string()) {
    const auto& value = text->get_ref<const std::string&>();
    if (has_non_space(value)) {
      begin_part();
      out += value;
      return;
    }
  }
  const auto body = message.find("body");
  if (body == message.end() || !body->is_string()) return;
  const auto& value = body->get_ref<const std::string&>();
  const auto is_html = message.find("isHtml");
  begin_part();
  if (is_html != message.end() && is_html->is_boolean() && !is_html->get<bool>()) {
    out += value;
  } else {
    reduce_html(out, value);
  }
}

}  // namespace

std::string searchable_text(const json& document) {
  std::string out;
  bool first = true;
  const auto subject_part = [&](const json& object) {
    const auto subject = object.find("subject");
    if (subject == object.end() || !subject->is_string()) return;
    const auto& value = subject->get_ref<const std::string&>();
    if (value == kUndecryptable) return;
    if (!first) out += '\n';
    first = false;
    out += value;
  };
  if (!document.is_object()) return out;
  subject_part(document);
  const auto messages = document.find("messages");
  if (messages == document.end() || !messages->is_array()) return out;
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    subject_part(message);
    message_part(out, first, message);
  }
  return out;
}

void push_text(std::string& out, std::string_view data) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t amp = data.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(data.substr(pos));
      return;
    }
    out.append(data.substr(pos, amp - pos));
    const std::string_view window = data.substr(amp + 1, kMaxEntityName + 1);
    const std::size_t semi = window.find(';');
    if (semi != std::string_view::npos && semi >= 1) {
      if (const auto c = decode_entity(window.substr(0, semi))) {
        words::append_utf8(out, *c);
        pos = amp + 1 + semi + 1;
        continue;
      }
    }
    out += '&';
    pos = amp + 1;
  }
}

std::optional<char32_t> decode_entity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "nbsp") return U' ';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  unsigned radix = 10;
  if (name.starts_with('x') || name.starts_with('X')) {
    radix = 16;
    name.remove_prefix(1);
  }
  const auto value = parse_u32(name, radix);
  if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(*value);
}

std::size_t comment_length(std::string_view rest) {
  if (rest.starts_with('>')) return 1;
  if (rest.starts_with("->")) return 2;
  // The earliest "--" that is followed by ">" or "!>" ends the comment; one forward scan,
  // so a body of many comments stays linear.
  for (std::size_t at = rest.find("--"); at != std::string_view::npos;
       at = rest.find("--", at + 1)) {
    const std::string_view tail = rest.substr(at + 2);
    if (tail.starts_with('>')) return at + 3;
    if (tail.starts_with("!>")) return at + 4;
  }
  return rest.size();
}

}  // namespace vemo::search_index::text
