/*
 * Turns error enumerators into protocol responses, and turns a received error into the client's
 * own error type. Handler errors go through a table that gives each a code and a class; the code
 * then yields both a text key and a readable fallback. Connection errors skip the table and carry
 * a plain sentence with no text code. Display prefers the fallback, so both kinds show readable
 * words.
 */
#include "kova_wire/local/errors.hpp"

#include <array>

#include "kova_wire/message.hpp"

namespace kova_wire::local {
namespace {

using kova::local::v1::LocalError;
using kova::local::v1::LocalErrorCode;
using kova::local::v1::LocalResponse;

// `error` is there for the compile-time order check; lookup goes by index and does not read it.
struct HandlerRow {
  HandlerError error;
  std::string_view code;
  LocalErrorCode error_class;
};

// A new row must sit at the same position as its enumerator. If an enumerator is added after
// KovaServerUnreachable, the size test in table_in_order has to name the new last one, because
// that test ties the table's length to the enum.
constexpr std::array kHandlerTable{
    HandlerRow{HandlerError::UnknownMethod, "unknown_method", LocalErrorCode::LOCAL_ERROR_UNSUPPORTED},
    HandlerRow{HandlerError::Extension, "extension", LocalErrorCode::LOCAL_ERROR_UNSUPPORTED},
    HandlerRow{HandlerError::ApiMajor, "api_major", LocalErrorCode::LOCAL_ERROR_UNSUPPORTED},
    HandlerRow{HandlerError::NotTheConsoleFrontend, "not_the_console_frontend",
               LocalErrorCode::LOCAL_ERROR_FORBIDDEN},
    HandlerRow{HandlerError::ApprovalWithdrawn, "approval_withdrawn", LocalErrorCode::LOCAL_ERROR_STALE},
    HandlerRow{HandlerError::NotYourPrompt, "not_your_prompt", LocalErrorCode::LOCAL_ERROR_FORBIDDEN},
    HandlerRow{HandlerError::ApprovalTooEarly, "approval_too_early", LocalErrorCode::LOCAL_ERROR_FORBIDDEN},
    HandlerRow{HandlerError::NotYourSession, "not_your_session", LocalErrorCode::LOCAL_ERROR_FORBIDDEN},
    HandlerRow{HandlerError::AddingPermissionsNeedsTheConsoleFrontend,
               "adding_permissions_needs_the_console_frontend", LocalErrorCode::LOCAL_ERROR_FORBIDDEN},
    HandlerRow{HandlerError::SessionEnded, "session_ended", LocalErrorCode::LOCAL_ERROR_STALE},
    HandlerRow{HandlerError::SessionIdRequired, "session_id_required",
               LocalErrorCode::LOCAL_ERROR_BAD_REQUEST},
    HandlerRow{HandlerError::SessionHandleRequired, "session_handle_required",
               LocalErrorCode::LOCAL_ERROR_BAD_REQUEST},
    HandlerRow{HandlerError::ChatText, "chat_text", LocalErrorCode::LOCAL_ERROR_BAD_REQUEST},
    HandlerRow{HandlerError::ConsoleUserOnly, "console_user_only", LocalErrorCode::LOCAL_ERROR_FORBIDDEN},
    HandlerRow{HandlerError::NoConsoleAgent, "no_console_agent", LocalErrorCode::LOCAL_ERROR_UNSUPPORTED},
    HandlerRow{HandlerError::OsPermissionRequestFailed, "os_permission_request_failed",
               LocalErrorCode::LOCAL_ERROR_UNSUPPORTED},
    HandlerRow{HandlerError::UnknownAdminOperation, "unknown_admin_operation",
               LocalErrorCode::LOCAL_ERROR_BAD_REQUEST},
    HandlerRow{HandlerError::AdminAuthorizationFailed, "admin_authorization_failed",
               LocalErrorCode::LOCAL_ERROR_FORBIDDEN},
    HandlerRow{HandlerError::AdminCapabilityRequired, "admin_capability_required",
               LocalErrorCode::LOCAL_ERROR_FORBIDDEN},
    HandlerRow{HandlerError::SettingsChanged, "settings_changed", LocalErrorCode::LOCAL_ERROR_CONFLICT},
    HandlerRow{HandlerError::InvalidSetting, "invalid_setting", LocalErrorCode::LOCAL_ERROR_BAD_REQUEST},
    HandlerRow{HandlerError::SettingsNotSaved, "settings_not_saved", LocalErrorCode::LOCAL_ERROR_BUSY},
    HandlerRow{HandlerError::SecretStoreUnavailable, "secret_store_unavailable",
               LocalErrorCode::LOCAL_ERROR_UNSUPPORTED},
    HandlerRow{HandlerError::AuditLogNotKept, "audit_log_not_kept", LocalErrorCode::LOCAL_ERROR_UNSUPPORTED},
    HandlerRow{HandlerError::ConsoleFrontendOrAdminOnly, "console_frontend_or_admin_only",
               LocalErrorCode::LOCAL_ERROR_FORBIDDEN},
    HandlerRow{HandlerError::NotRegistered, "not_registered", LocalErrorCode::LOCAL_ERROR_UNSUPPORTED},
    HandlerRow{HandlerError::KovaServerUnreachable, "kova_server_unreachable",
               LocalErrorCode::LOCAL_ERROR_BUSY},
};

// Row i must hold the enumerator with value i, so the enum has to count up from 0 without gaps.
// The size test catches rows missing at the end, which the loop alone would not notice.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kHandlerTable.size(); ++i) {
    if (static_cast<std::size_t>(kHandlerTable[i].error) != i) {
      return false;
    }
  }
  return kHandlerTable.size() == static_cast<std::size_t>(HandlerError::KovaServerUnreachable) + 1;
}
static_assert(table_in_order(), "one row per HandlerError, in declaration order");

// There is no bounds check, so `error` must be a declared enumerator and not a number cast from
// outside.
const HandlerRow& row(HandlerError error) {
  // The table lists the enumerators in declaration order.
  return kHandlerTable[static_cast<std::size_t>(error)];
}

}  // namespace

std::string_view error_code(HandlerError error) { return row(error).code; }

LocalErrorCode error_class(HandlerError error) { return row(error).error_class; }

// The delay follows the single error, not its class: SettingsNotSaved is also BUSY but gets 0.
std::uint32_t retry_after_ms(HandlerError error) {
  return error == HandlerError::KovaServerUnreachable ? 30'000 : 0;
}

// Derives both texts from one code: "chat_text" gives the key "local.error.chat_text" and the
// fallback "chat text". Codes should therefore read as plain words once the underscores are gone.
kova::v1::LocalizedText handler_text(std::string_view code) {
  kova::v1::LocalizedText text;
  std::string full = "local.error.";
  full.append(code);
  text.set_code(std::move(full));
  std::string fallback(code);
  for (char& c : fallback) {
    if (c == '_') {
      c = ' ';
    }
  }
  text.set_fallback(std::move(fallback));
  return text;
}

LocalError handler_error(HandlerError error) {
  LocalError out;
  out.set_code(error_class(error));
  out.set_text(handler_text(error_code(error)));
  out.set_retry_after_ms(retry_after_ms(error));
  return out;
}

LocalResponse handler_error_response(std::uint64_t id, HandlerError error) {
  LocalResponse response;
  response.set_id(id);
  response.set_error(handler_error(error));
  return response;
}

// The switch has no default label, so compilers that warn about unhandled enumerators can point
// out a new one. The last return covers values outside the enum.
std::string_view sentence(ConnectionError error) {
  switch (error) {
    case ConnectionError::HelloFirstOnce:
      return "hello first, once";
    case ConnectionError::MajorOneRequired:
      return "local API major 1 required";
    case ConnectionError::IdsMustIncrease:
      return "request ids must increase";
    case ConnectionError::TooManyOutstanding:
      return "too many outstanding requests";
    case ConnectionError::NoAnswerInTime:
      return "daemon did not answer in time";
    case ConnectionError::EventQueueOverflow:
      return "event queue overflow";
  }
  return "local API error";
}

// A full event queue gets a class of its own, which client_error maps to ResyncRequired instead of
// a general daemon error. Values outside the enum become UNSPECIFIED.
LocalErrorCode error_class(ConnectionError error) {
  switch (error) {
    case ConnectionError::HelloFirstOnce:
    case ConnectionError::IdsMustIncrease:
      return LocalErrorCode::LOCAL_ERROR_BAD_REQUEST;
    case ConnectionError::MajorOneRequired:
      return LocalErrorCode::LOCAL_ERROR_UNSUPPORTED;
    case ConnectionError::TooManyOutstanding:
    case ConnectionError::NoAnswerInTime:
      return LocalErrorCode::LOCAL_ERROR_BUSY;
    case ConnectionError::EventQueueOverflow:
      return LocalErrorCode::LOCAL_ERROR_RESYNC_REQUIRED;
  }
  return LocalErrorCode::LOCAL_ERROR_UNSPECIFIED;
}

// Fills in only the class and the fallback, leaving the text code and the retry delay unset.
// Inside this body the parameters `error_class` and `sentence` hide the functions of the same
// names, so those cannot be called here.
LocalResponse error_response(std::uint64_t id, LocalErrorCode error_class, std::string sentence) {
  LocalError error;
  error.set_code(error_class);
  error.mutable_text()->set_fallback(std::move(sentence));
  LocalResponse response;
  response.set_id(id);
  response.set_error(std::move(error));
  return response;
}

LocalResponse connection_error_response(std::uint64_t id, ConnectionError error) {
  return error_response(id, error_class(error), std::string(sentence(error)));
}

// No request id is passed in, so the response carries id 0.
LocalResponse refusal_response(std::string reason) {
  return error_response(0, LocalErrorCode::LOCAL_ERROR_FORBIDDEN, std::move(reason));
}

// A handler error shows "chat text" here, not "local.error.chat_text". The key appears only when
// the fallback is empty, and the result is empty when both are.
std::string display_text(const LocalError& error) {
  const auto& text = error.text();
  return text.fallback().empty() ? text.code() : text.fallback();
}

// Busy and ResyncRequired drop the daemon's text, so callers must word those two themselves; the
// retry delay is not carried over for any kind. The number is kept in each case so that classes
// sharing the Daemon kind can still be told apart.
ClientError client_error(const LocalError& error) {
  const std::int32_t number = kova_wire::enum_number(error.code());
  switch (error.code()) {
    case LocalErrorCode::LOCAL_ERROR_FORBIDDEN:
      return {ClientErrorKind::Refused, number, display_text(error)};
    case LocalErrorCode::LOCAL_ERROR_BUSY:
      return {ClientErrorKind::Busy, number, {}};
    case LocalErrorCode::LOCAL_ERROR_RESYNC_REQUIRED:
      return {ClientErrorKind::ResyncRequired, number, {}};
    default:
      return {ClientErrorKind::Daemon, number, display_text(error)};
  }
}

}  // namespace kova_wire::local
