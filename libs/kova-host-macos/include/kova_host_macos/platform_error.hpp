// The two error values of the agent's platform work, shared by the macOS
// layer and the agent above it.
//
// `MacError` is the failure of a system facility (capture, encoding,
// injection, screenshots); `AgentError` is what the agent's platform
// operations fail with. The service never sees the values, only their
// texts, so the texts are part of what the agent tells the service and are
// fixed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kova_host_macos {

class AgentError {
 public:
  // Variant order is fixed.
  enum class Kind : std::uint8_t {
    NoConsoleSession,
    PermissionDenied,
    Unsupported,  // carries a text
    Busy,
    NotFound,
    TimedOut,
    Failed,               // carries a text
    OsPermissionMissing,  // carries a text
    NotImplemented,
  };

  AgentError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static AgentError no_console_session() { return AgentError(Kind::NoConsoleSession, {}); }
  static AgentError permission_denied() { return AgentError(Kind::PermissionDenied, {}); }
  static AgentError unsupported(std::string what) { return AgentError(Kind::Unsupported, std::move(what)); }
  static AgentError busy() { return AgentError(Kind::Busy, {}); }
  static AgentError not_found() { return AgentError(Kind::NotFound, {}); }
  static AgentError timed_out() { return AgentError(Kind::TimedOut, {}); }
  static AgentError failed(std::string what) { return AgentError(Kind::Failed, std::move(what)); }
  static AgentError os_permission_missing(std::string what) {
    return AgentError(Kind::OsPermissionMissing, std::move(what));
  }
  static AgentError not_implemented() { return AgentError(Kind::NotImplemented, {}); }

  Kind kind() const { return kind_; }
  // The carried text; empty for the variants without one.
  const std::string& detail() const { return detail_; }
  // The display text the service receives.
  std::string text() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

class MacError {
 public:
  enum class Kind : std::uint8_t {
    Unsupported,        // carries a text
    PermissionMissing,  // carries a text
    Device,             // carries a text
    Codec,              // carries a text
    NotImplemented,
  };

  MacError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static MacError unsupported(std::string what) { return MacError(Kind::Unsupported, std::move(what)); }
  static MacError permission_missing(std::string what) { return MacError(Kind::PermissionMissing, std::move(what)); }
  static MacError device(std::string what) { return MacError(Kind::Device, std::move(what)); }
  static MacError codec(std::string what) { return MacError(Kind::Codec, std::move(what)); }
  static MacError not_implemented() { return MacError(Kind::NotImplemented, {}); }

  Kind kind() const { return kind_; }
  // The carried text, without the kind's prefix.
  const std::string& detail() const { return detail_; }
  // The display text: "codec: …", "device: …" and so on.
  std::string text() const;
  // A missing macOS permission: the flag `StreamFailed` carries.
  bool is_permission_missing() const { return kind_ == Kind::PermissionMissing; }

  friend bool operator==(const MacError&, const MacError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace kova_host_macos
