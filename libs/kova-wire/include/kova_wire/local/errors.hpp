// The failures of the local API and how both sides build and read them.
//
// Two kinds of LocalError travel: those of the daemon's request handlers,
// named by a lower snake case code whose text code is "local.error.<code>"
// and whose fallback is the code with spaces, and those of the connection
// layer, with an empty text code and an English sentence. The class of every
// handler code is fixed, so the table below is the one place that pairs them.
// The app turns any LocalError into a ClientError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kova/local/v1/local.kova.hpp"
#include "kova/v1/common.kova.hpp"

namespace kova_wire::local {

// Failures of the daemon's request handlers.
enum class HandlerError : std::uint8_t {
  UnknownMethod,                             // unknown_method, UNSUPPORTED
  Extension,                                 // extension, UNSUPPORTED
  ApiMajor,                                  // api_major, UNSUPPORTED
  NotTheConsoleFrontend,                     // not_the_console_frontend, FORBIDDEN
  ApprovalWithdrawn,                         // approval_withdrawn, STALE
  NotYourPrompt,                             // not_your_prompt, FORBIDDEN
  ApprovalTooEarly,                          // approval_too_early, FORBIDDEN
  NotYourSession,                            // not_your_session, FORBIDDEN
  AddingPermissionsNeedsTheConsoleFrontend,  // adding_permissions_needs_the_console_frontend, FORBIDDEN
  SessionEnded,                              // session_ended, STALE
  SessionIdRequired,                         // session_id_required, BAD_REQUEST
  SessionHandleRequired,                     // session_handle_required, BAD_REQUEST
  ChatText,                                  // chat_text, BAD_REQUEST
  ConsoleUserOnly,                           // console_user_only, FORBIDDEN
  NoConsoleAgent,                            // no_console_agent, UNSUPPORTED
  OsPermissionRequestFailed,                 // os_permission_request_failed, UNSUPPORTED
  UnknownAdminOperation,                     // unknown_admin_operation, BAD_REQUEST
  AdminAuthorizationFailed,                  // admin_authorization_failed, FORBIDDEN
  AdminCapabilityRequired,                   // admin_capability_required, FORBIDDEN
  SettingsChanged,                           // settings_changed, CONFLICT
  InvalidSetting,                            // invalid_setting, BAD_REQUEST
  SettingsNotSaved,                          // settings_not_saved, BUSY
  SecretStoreUnavailable,                    // secret_store_unavailable, UNSUPPORTED
  AuditLogNotKept,                           // audit_log_not_kept, UNSUPPORTED
  ConsoleFrontendOrAdminOnly,                // console_frontend_or_admin_only, FORBIDDEN
  NotRegistered,                             // not_registered, UNSUPPORTED
  KovaServerUnreachable,                     // kova_server_unreachable, BUSY, retry after 30 s
};

// The snake case code, e.g. "audit_log_not_kept".
std::string_view error_code(HandlerError error);
kova::local::v1::LocalErrorCode error_class(HandlerError error);
// 30,000 for KovaServerUnreachable, 0 for every other.
std::uint32_t retry_after_ms(HandlerError error);

// The text of any handler code: "local.error.<code>", no arguments, and the
// code with every "_" turned into a space as fallback.
kova::v1::LocalizedText handler_text(std::string_view code);

kova::local::v1::LocalError handler_error(HandlerError error);
// A response with `id` whose result is handler_error(error); scope absent.
kova::local::v1::LocalResponse handler_error_response(std::uint64_t id, HandlerError error);

// Refusals of the connection layer, which answer no handler.
enum class ConnectionError : std::uint8_t {
  HelloFirstOnce,       // "hello first, once", BAD_REQUEST
  MajorOneRequired,     // "local API major 1 required", UNSUPPORTED
  IdsMustIncrease,      // "request ids must increase", BAD_REQUEST
  TooManyOutstanding,   // "too many outstanding requests", BUSY
  NoAnswerInTime,       // "daemon did not answer in time", BUSY
  EventQueueOverflow,   // "event queue overflow", RESYNC_REQUIRED, sent with id 0
};

std::string_view sentence(ConnectionError error);
kova::local::v1::LocalErrorCode error_class(ConnectionError error);

// A connection-layer error: class, text with empty code and the sentence as
// fallback, no retry delay; in a response with `id`, scope absent.
kova::local::v1::LocalResponse error_response(std::uint64_t id,
                                              kova::local::v1::LocalErrorCode error_class,
                                              std::string sentence);
kova::local::v1::LocalResponse connection_error_response(std::uint64_t id, ConnectionError error);
// The id-0 response that turns a connecting client away with `reason`.
kova::local::v1::LocalResponse refusal_response(std::string reason);

// How the app reads a LocalError.
enum class ClientErrorKind : std::uint8_t {
  Refused,         // FORBIDDEN; carries the text
  Busy,            // BUSY; the text is dropped
  ResyncRequired,  // RESYNC_REQUIRED; the text is dropped
  Daemon,          // every other class, undeclared numbers included
};

struct ClientError {
  ClientErrorKind kind;
  std::int32_t class_number;  // the LocalErrorCode as received
  std::string text;           // empty for Busy and ResyncRequired

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

// The text shown for a LocalError: its fallback when not empty, else its
// text code.
std::string display_text(const kova::local::v1::LocalError& error);
ClientError client_error(const kova::local::v1::LocalError& error);

}  // namespace kova_wire::local
