// Process-wide structured logging.
//
// One logger per target (a module path such as `kova_net::attempt`), writing one
// line per event to standard error: timestamp, level, target, message, then
// key=value fields. Which events pass is decided by a `Filter` read from the
// KOVA_LOG environment variable. Logging never throws and never stops the
// program; a line that cannot be written is lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kova_rt::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);

// A parsed filter: directives of the form `level`, `target` or `target=level`,
// comma separated. The most specific matching target wins; a bare level sets
// the default. A target covers its submodules (`kova_net` covers
// `kova_net::attempt`, not `kova_network`).
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the default for every target
    Level level;         // the lowest level let through
  };

  // Nothing passes.
  Filter() = default;

  // nullopt when `spec` does not parse.
  static std::optional<Filter> parse(std::string_view spec);

  // The filter for a variable's raw value: absent, not UTF-8 or unparsable
  // gives "info"; set but empty gives a filter that lets nothing through.
  static Filter from_env_value(const char* value);

  // KOVA_LOG of this process.
  static Filter from_env();

  bool enabled(std::string_view target, Level level) const;

  // The lowest level any directive lets through (Off when none).
  Level max_verbosity() const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted, most specific first
};

// Installs the process-wide logger with `filter`. May be called again to
// replace the filter (tests do); safe against concurrent logging.
void init(Filter filter);

// Installs the logger with the filter of KOVA_LOG.
void init_from_env();

bool enabled(std::string_view target, Level level);

// One key=value field of an event, already formatted.
struct Field {
  std::string_view key;
  std::string value;
};

// Renders one event as the line written to standard error, without the
// timestamp and the newline. Control characters in the message and in values
// are escaped so that an event is always one line; a field whose value is
// empty is left out.
std::string render(Level level, std::string_view target, std::string_view message,
                   const std::vector<Field>& fields);

// Writes an event (already filtered) with the current time.
void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

// A field made from any value fmt can format; formatted only when the event passes.
template <class T>
struct Kv {
  std::string_view key;
  const T& value;
};

template <class T>
Kv<T> kv(std::string_view key, const T& value) {
  return Kv<T>{key, value};
}

// A logger for one target. Cheap to copy; usually a namespace-scope constant.
class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}

  std::string_view target() const { return target_; }

  template <class... T>
  void trace(std::string_view msg, const Kv<T>&... f) const { emit(Level::Trace, msg, f...); }
  template <class... T>
  void debug(std::string_view msg, const Kv<T>&... f) const { emit(Level::Debug, msg, f...); }
  template <class... T>
  void info(std::string_view msg, const Kv<T>&... f) const { emit(Level::Info, msg, f...); }
  template <class... T>
  void warn(std::string_view msg, const Kv<T>&... f) const { emit(Level::Warn, msg, f...); }
  template <class... T>
  void error(std::string_view msg, const Kv<T>&... f) const { emit(Level::Error, msg, f...); }

  template <class... T>
  void emit(Level level, std::string_view msg, const Kv<T>&... f) const {
    if (!enabled(target_, level)) return;
    try {
      std::vector<Field> fields;
      fields.reserve(sizeof...(T));
      (fields.push_back(Field{f.key, fmt::format("{}", f.value)}), ...);
      write(level, target_, msg, fields);
    } catch (...) {
      // A field that cannot be formatted loses its line, nothing more.
    }
  }

 private:
  std::string_view target_;
};

}  // namespace kova_rt::log
