// The headless tool, run in this process over pipes, leaves no copy of the master password,
// the recovery phrase or the device token on the heap: through setting up the vault,
// registering, mail_prepare_setup, the bearer header, a lock, an unlock, a recovery with the
// phrase and a last lock, every block the program frees is kept aside rather than freed,
// and at the end those blocks and every block still allocated since the start are searched
// for the three texts. The global allocation functions of this test program do the keeping.
//
// The replaced operator delete frees with free(), which g++ takes for a mismatch once it
// inlines it next to a new-expression.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The tool itself, its main under another name.
#define main tarnwick_headless_main
#include "src/tools/tarnwick_headless.cpp"
#undef main

#include <gtest/gtest.h>
#include <malloc.h>
#ifdef TARNWICK_TEST_WINDOW
#include "src/window/invocation.hpp"
#endif

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

namespace {

// Blocks seen while watching, in memory that never comes from operator new.
class RawList {
 public:
  void push(void* p) {
    if (size_ == cap_) {
      cap_ = cap_ == 0 ? 4096 : cap_ * 2;
      data_ = static_cast<void**>(std::realloc(data_, cap_ * sizeof(void*)));
      if (data_ == nullptr) std::abort();
    }
    data_[size_++] = p;
  }
  void** begin() { return data_; }
  void** end() { return data_ + size_; }
  void reset() {
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  void** data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

std::atomic<bool> g_watching{false};
std::mutex g_mu;
RawList g_allocated;  // guarded by g_mu: every block operator new gave while watching
RawList g_kept;       // guarded by g_mu: every block operator delete was given while watching

}  // namespace

namespace {

void* allocate(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && g_watching.load(std::memory_order_relaxed)) {
    std::lock_guard lock(g_mu);
    if (g_watching.load(std::memory_order_relaxed)) g_allocated.push(p);
  }
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (g_watching.load(std::memory_order_relaxed)) {
    std::lock_guard lock(g_mu);
    if (g_watching.load(std::memory_order_relaxed)) {
      g_kept.push(p);
      return;
    }
  }
  std::free(p);
}

}  // namespace

// Every form but the aligned ones (which stay the runtime's, new and delete alike).
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

namespace fs = std::filesystem;

// Secrets no other text of the test holds. The test keeps its own copies out of the heap:
// they are literals, and what it reads back sits in static buffers.
constexpr std::string_view kPassword = "Vq3-heap-scan-master-password-Lk9";
constexpr std::string_view kToken = "dt-heapscan-Zp4QwT8nXr2Lm6Vb1Ks";
constexpr std::string_view kServerKey = "c2VydmVyLXB1YmxpYy1rZXktb2YtMzItYnl0ZXMhISE=";
char g_phrase[512];  // the recovery phrase, as answered

struct Found {
  int password = 0, token = 0, phrase = 0;
};

void search(void* p, Found& found) {
  const std::size_t size = malloc_usable_size(p);
  const std::string_view phrase(g_phrase);
  auto has = [&](std::string_view text) {
    return !text.empty() && memmem(p, size, text.data(), text.size()) != nullptr;
  };
  found.password += has(kPassword);
  found.token += has(kToken);
  found.phrase += has(phrase);
}

// Stops watching: searches the kept blocks and the ones still allocated, then frees the kept.
Found stop_watching_and_search() {
  Found found;
  std::lock_guard lock(g_mu);
  std::sort(g_kept.begin(), g_kept.end());
  for (void* p : g_kept) search(p, found);
  for (void* p : g_allocated) {
    if (!std::binary_search(g_kept.begin(), g_kept.end(), p)) search(p, found);
  }
  g_watching = false;
  for (void* p : g_kept) std::free(p);
  g_kept.reset();
  g_allocated.reset();
  return found;
}

// The tool's standard input and output, as pipes to this test.
class Pipes {
 public:
  Pipes() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    saved_in_ = ::dup(STDIN_FILENO);
    saved_out_ = ::dup(STDOUT_FILENO);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[0]);
    ::close(out[1]);
    to_tool_ = in[1];
    from_tool_ = out[0];
  }
  ~Pipes() {
    ::dup2(saved_in_, STDIN_FILENO);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::close(saved_in_);
    ::close(saved_out_);
    end_input();
    ::close(from_tool_);
  }

  void end_input() {
    if (to_tool_ >= 0) ::close(to_tool_);
    to_tool_ = -1;
  }

  // Sends one line (built in a static buffer) and waits for the reply with its id, skipping
  // events; the reply line stays in `reply_` until the next call. False on end of output.
  bool call(int id, const char* cmd, const char* args_format, ...) {
    static char line[4096];
    int n = std::snprintf(line, sizeof line, "{\"id\":%d,\"cmd\":\"%s\",\"args\":", id, cmd);
    va_list args;
    va_start(args, args_format);
    n += std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), args_format, args);
    va_end(args);
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "}\n");
    if (::write(to_tool_, line, static_cast<std::size_t>(n)) != n) return false;
    std::memset(line, 0, sizeof line);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "{\"id\":%d,", id);
    while (next_line()) {
      if (std::strncmp(reply_, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
  }
  [[nodiscard]] bool ok() const { return std::strstr(reply_, "\"ok\":true") != nullptr; }
  // The text member `key` of the reply, copied into `out`.
  bool text(const char* key, char* out, std::size_t cap) const {
    char needle[64];
    std::snprintf(needle, sizeof needle, "\"%s\":\"", key);
    const char* at = std::strstr(reply_, needle);
    if (at == nullptr) return false;
    at += std::strlen(needle);
    const char* end = std::strchr(at, '"');
    if (end == nullptr || static_cast<std::size_t>(end - at) >= cap) return false;
    std::memcpy(out, at, static_cast<std::size_t>(end - at));
    out[end - at] = '\0';
    return true;
  }
  [[nodiscard]] const char* reply() const { return reply_; }

 private:
  bool next_line() {
    for (;;) {
      if (char* nl = static_cast<char*>(std::memchr(buf_, '\n', used_))) {
        const std::size_t len = static_cast<std::size_t>(nl - buf_);
        if (len >= sizeof reply_) std::abort();
        std::memcpy(reply_, buf_, len);
        reply_[len] = '\0';
        std::memmove(buf_, nl + 1, used_ - len - 1);
        used_ -= len + 1;
        return true;
      }
      const ssize_t n = ::read(from_tool_, buf_ + used_, sizeof buf_ - used_);
      if (n <= 0) return false;
      used_ += static_cast<std::size_t>(n);
    }
  }

  int saved_in_ = -1, saved_out_ = -1, to_tool_ = -1, from_tool_ = -1;
  static inline char buf_[1 << 16];
  static inline char reply_[1 << 16];
  static inline std::size_t used_ = 0;
};

TEST(HeapSecrets, NoCopyOfThePasswordPhraseOrTokenAfterUseAndLock) {
  char root[] = "/tmp/tarnwick-heap-XXXXXX";
  ASSERT_NE(::mkdtemp(root), nullptr);
  for (const char* var :
       {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(var, root, 1);
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  // What the run saw, checked once the tool's output is this test's again.
  bool steps_ok = true;
  int failed_step = 0;
  static char server_id[128];
  static char bearer[256];
  g_phrase[0] = '\0';
  int status = -1;
  {
    g_watching = true;
    Pipes pipes;
    std::thread tool([&status] { status = tarnwick_headless_main(); });
    auto step = [&](bool done, int id) {
      if (steps_ok && !(done && pipes.ok())) {
        steps_ok = false;
        failed_step = id;
      }
    };
    const int pw = static_cast<int>(kPassword.size());
    step(pipes.call(1, "vemo_setup_password", "{\"password\":\"%.*s\"}", pw, kPassword.data()), 1);
    step(pipes.call(2, "vemo_init_prepare", "{\"server_url\":\"http://127.0.0.1:9\"}"), 2);
    if (!pipes.text("server_id", server_id, sizeof server_id)) steps_ok = false;
    step(pipes.call(3, "vemo_init_finalize",
                    "{\"server_id\":\"%s\",\"device_id\":\"dev-heap\",\"device_token\":\"%.*s\","
                    "\"server_public_key\":\"%.*s\"}",
                    server_id, static_cast<int>(kToken.size()), kToken.data(),
                    static_cast<int>(kServerKey.size()), kServerKey.data()),
         3);
    step(pipes.call(4, "mail_prepare_setup", "{}"), 4);
    if (!pipes.text("recovery_phrase", g_phrase, sizeof g_phrase)) steps_ok = false;
    step(pipes.call(5, "vemo_device_bearer", "{}"), 5);
    if (!pipes.text("json", bearer, sizeof bearer)) steps_ok = false;
    step(pipes.call(6, "vemo_lock", "{}"), 6);
    step(pipes.call(7, "vemo_unlock", "{\"password\":\"%.*s\"}", pw, kPassword.data()), 7);
    step(pipes.call(8, "mail_recover", "{\"phrase\":\"%s\",\"recovery_grants\":[]}", g_phrase), 8);
    step(pipes.call(9, "vemo_device_bearer", "{}"), 9);
    step(pipes.call(10, "vemo_lock", "{}"), 10);
    pipes.end_input();
    tool.join();
  }
  const Found found = stop_watching_and_search();

  EXPECT_EQ(status, 0);
  EXPECT_TRUE(steps_ok) << "step " << failed_step;
  EXPECT_EQ(std::string_view(bearer), "Bearer " + std::string(kToken));
  EXPECT_EQ(std::count(g_phrase, g_phrase + std::strlen(g_phrase), ' '), 23) << g_phrase;
  EXPECT_EQ(found.password, 0) << "blocks holding the master password";
  EXPECT_EQ(found.token, 0) << "blocks holding the device token";
  EXPECT_EQ(found.phrase, 0) << "blocks holding the recovery phrase";
  fs::remove_all(root);
}

#ifdef TARNWICK_TEST_WINDOW
// The window's two halves of an invocation apart from WebKit: a JSON body read into a
// request (its text wiped, its arguments wiped once the command has answered), and a JSON
// and a file answer encoded for the page (the reply wiped once encoded, the page's copy once
// the stream lets it go).
TEST(HeapSecrets, WindowInvocationsLeaveNoCopy) {
  constexpr std::string_view kPhrase =
      "abandon ability able about above absent absorb abstract absurd abuse access accident";
  std::memcpy(g_phrase, kPhrase.data(), kPhrase.size());
  g_phrase[kPhrase.size()] = '\0';
  static char body[256];
  const int n = std::snprintf(body, sizeof body, "{\"password\":\"%.*s\"}",
                              static_cast<int>(kPassword.size()), kPassword.data());
  bool read = false, encoded = false, file = false;
  g_watching = true;
  {
    window::Incoming in;
    in.command = "vemo_unlock";
    in.content_type = "application/json; charset=utf-8";
    in.body.assign(body, static_cast<std::size_t>(n));
    auto made = window::make_request(std::move(in));
    if (made) {
      const auto& args = std::get<nlohmann::json>(made->payload);
      read =
          args.contains("password") && args["password"].get_ref<const std::string&>() == kPassword;
      app_lib::wipe_body(*made);  // as the router does once the command has answered
    }

    app_lib::Reply reply = app_lib::Reply::json(nlohmann::json::object());
    reply.value["recovery_phrase"] = std::string(kPhrase);
    window::HttpReply http = window::encode_reply(reply);
    app_lib::wipe_reply(reply);
    encoded = http.body.find(kPhrase) != std::string::npos;
    app_lib::wipe_text(http.body);  // as the page's stream does when it lets the body go

    app_lib::Reply bytes =
        app_lib::Reply::bytes(app_lib::Bytes(kToken.begin(), kToken.end()));  // opened file
    window::HttpReply raw = window::encode_reply(bytes);
    app_lib::wipe_reply(bytes);
    file = raw.body == kToken;
    app_lib::wipe_text(raw.body);
  }
  const Found found = stop_watching_and_search();
  EXPECT_TRUE(read);
  EXPECT_TRUE(encoded);
  EXPECT_TRUE(file);
  EXPECT_EQ(found.password, 0) << "blocks holding the master password";
  EXPECT_EQ(found.phrase, 0) << "blocks holding the recovery phrase";
  EXPECT_EQ(found.token, 0) << "blocks holding the file's bytes";
}
#endif

}  // namespace
