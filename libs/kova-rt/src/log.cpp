/*
 * Turns a comma-separated filter spec into directives ordered from longest target to shortest, and
 * writes log lines to stderr through one shared spdlog logger. init stores the filter, builds the
 * logger the first time and then publishes the lowest level let through. enabled compares against
 * that atomic first and takes the shared lock only for levels that pass. write renders and emits
 * without consulting the filter. Until init has run, enabled refuses every level and write drops
 * its line, since there is no sink.
 */
#include "kova_rt/log.hpp"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "kova_rt/quoted.hpp"
#include "kova_rt/utf8.hpp"

namespace kova_rt::log {
namespace {

// Folds ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Level> parse_level(std::string_view s) {
  const std::string l = lower(s);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

// A target is a module path: identifiers joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '-')) ++i;
    // An empty segment fails here, which also rejects a leading or trailing separator: "a::"
    // consumes "a" and "::", then finds no characters left.
    if (i == start) return false;
    if (i == t.size()) return true;
    if (t.substr(i, 2) != "::") return false;
    i += 2;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches whole path segments: "a::net" covers "a::net" and "a::net::tcp", but not "a::network",
// where the two characters after the prefix are "wo". An empty directive target covers everything.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (target.size() < directive_target.size()) return false;
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

struct State {
  std::shared_mutex mu;
  Filter filter;
  std::shared_ptr<spdlog::logger> sink;
  // The lowest level any directive lets through (Off until init): most
  // calls are turned away here without touching the lock.
  std::atomic<Level> lowest{Level::Off};
};

State& state() {
  static State* s = new State();  // never destroyed: loggers may run during exit
  return *s;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  // Bytes are read as unsigned so that those from 0x80 up are not negative and caught by the
  // control-character test.
  for (unsigned char c : v) {
    if (c <= 0x20 || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

// One malformed item rejects the whole spec, while blank items are skipped. "warn,net=debug" sets
// debug for net and its submodules and warn for the rest.
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    std::size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view item = trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "debug" is a level for all targets; a target of
      // that name needs the "debug=..." form. Any other bare target gets Trace.
      if (auto level = parse_level(item)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(item)) {
        f.directives_.push_back({std::string(item), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      const auto level = parse_level(trim(item.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *level});
    }
  }
  // Most specific first; of two directives for one target the later one wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  // Walking backwards meets the later duplicate first: for "a=info,a=debug" the debug entry is
  // kept and info dropped. The walk also leaves the shortest targets in front, hence the second
  // sort.
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    const bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(unique);
  return f;
}

// An unset, non-UTF-8 or malformed value falls back to info for all targets.
Filter Filter::from_env_value(const char* value) {
  const Filter info = *parse("info");
  if (value == nullptr) return info;
  const std::string_view v(value);
  if (!kova_rt::valid_utf8(v)) return info;
  if (auto f = parse(v)) return *f;
  return info;
}

Filter Filter::from_env() { return from_env_value(std::getenv("KOVA_LOG")); }

bool Filter::enabled(std::string_view target, Level level) const {
  if (level == Level::Off) return false;
  for (const Directive& d : directives_) {
    // The first covering directive decides alone, even when it refuses: under "net=error,debug" an
    // info line from net::tcp is turned away although the general directive would allow it.
    if (covers(d.target, target)) return level >= d.level;
  }
  return false;
}

// Returns the numerically smallest level, so "net=trace,warn" gives Trace. With no directives it
// stays Off, and enabled then refuses everything before locking.
Level Filter::max_verbosity() const {
  Level lowest = Level::Off;
  for (const Directive& d : directives_) lowest = std::min(lowest, d.level);
  return lowest;
}

void init(Filter filter) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.filter = std::move(filter);
  // A later init replaces the filter but keeps the existing logger.
  if (!s.sink) {
    try {
      auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      s.sink = std::make_shared<spdlog::logger>("kova", std::move(sink));
      // The literal Z is true only because the time is formatted as UTC. The pattern has no level
      // field, as render puts the level in the text.
      s.sink->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
      s.sink->set_level(spdlog::level::trace);
      s.sink->flush_on(spdlog::level::trace);
      // Replaces spdlog's default handler, which would print its own errors to stderr.
      s.sink->set_error_handler([](const std::string&) {});
    } catch (...) {
      // Without a sink the program runs on and write discards its lines.
      s.sink.reset();
    }
  }
  // Stored after the filter and still under the lock, so a caller let through by the new value
  // waits for the lock and then reads the new filter.
  s.lowest.store(s.filter.max_verbosity(), std::memory_order_release);
}

void init_from_env() { init(Filter::from_env()); }

bool enabled(std::string_view target, Level level) {
  State& s = state();
  if (level == Level::Off || level < s.lowest.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(s.mu);
  return s.filter.enabled(target, level);
}

std::string render(Level level, std::string_view target, std::string_view message,
                   const std::vector<Field>& fields) {
  std::string line;
  line.reserve(32 + target.size() + message.size() + fields.size() * 16);
  const std::string_view name = level_name(level);
  // Right-aligns the name in five columns: "INFO" gets one space, "ERROR" none. The min keeps the
  // unsigned subtraction from wrapping for a longer name.
  line.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  line += name;
  line += ' ';
  line += target;
  line += ": ";
  append_escaped(line, message, QuoteBytes::HexControls);
  for (const Field& f : fields) {
    // A field without a value says nothing: it is left out.
    if (f.value.empty()) continue;
    line += ' ';
    line += f.key;
    line += '=';
    if (needs_quotes(f.value)) {
      append_quoted(line, f.value, QuoteBytes::HexControls);
    } else {
      line += f.value;
    }
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  try {
    // Rendered before locking to keep the lock short; the shared lock then keeps init from
    // changing the sink during the call.
    const std::string line = render(level, target, message, fields);
    State& s = state();
    std::shared_lock lock(s.mu);
    // Always logged as info, whatever the line's level: the logger passes and flushes from trace
    // up, so spdlog filters nothing here.
    if (s.sink) s.sink->log(spdlog::level::info, line);
  } catch (...) {
    // The line is lost; logging never stops the program.
  }
}

}  // namespace kova_rt::log
