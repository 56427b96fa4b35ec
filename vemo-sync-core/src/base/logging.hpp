// The process-wide structured logging facade. Libraries write records with a level,
// a target (their module path, e.g. "vemo_sync_core::sync_engine"), a fixed message
// and named fields; one pluggable sink receives them. Without a sink every record is
// discarded.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo_sync_core::logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Installs the sink (nullptr discards everything) and returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
// Records above this level are dropped before they are built. Default: Debug.
void set_max_level(Level level);
bool enabled(Level level);

void write(Level level, std::string_view target, std::string message,
           std::vector<Field> fields = {});

inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  write(Level::Error, target, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  write(Level::Warn, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  write(Level::Info, target, std::move(message), std::move(fields));
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  write(Level::Debug, target, std::move(message), std::move(fields));
}

// A sink that keeps every record in memory; tests install it with CaptureScope.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // Records whose message equals `message` exactly.
  std::vector<Record> with_message(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

// Installs a CaptureSink for its lifetime and restores the previous sink after.
class CaptureScope {
 public:
  CaptureScope();
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
  CaptureSink& sink() { return *sink_; }
  const CaptureSink& sink() const { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace vemo_sync_core::logging
