/*
 * Fixes how local errors are built as responses and how a client reads them back. Handler errors
 * and connection errors each run through a table that pins the error class and the text, and two
 * byte-exact cases pin the encoded response. The two kinds fill the text differently: a handler
 * error carries a dotted code and a fallback derived from it, while a connection error leaves the
 * code empty and puts its sentence in the fallback. The last test feeds hand-built LocalError
 * values to client_error and checks the kind, number and text that come out.
 */
#include "kova_wire/local/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "hex.hpp"

namespace kova_wire::local {
namespace {

using kova::local::v1::LocalError;
using kova::local::v1::LocalErrorCode;
using kova::local::v1::LocalResponse;
using testing::hex;

constexpr auto FORBIDDEN = LocalErrorCode::LOCAL_ERROR_FORBIDDEN;
constexpr auto STALE = LocalErrorCode::LOCAL_ERROR_STALE;
constexpr auto CONFLICT = LocalErrorCode::LOCAL_ERROR_CONFLICT;
constexpr auto UNSUPPORTED = LocalErrorCode::LOCAL_ERROR_UNSUPPORTED;
constexpr auto BUSY = LocalErrorCode::LOCAL_ERROR_BUSY;
constexpr auto RESYNC = LocalErrorCode::LOCAL_ERROR_RESYNC_REQUIRED;
constexpr auto BAD_REQUEST = LocalErrorCode::LOCAL_ERROR_BAD_REQUEST;

// Each row ties a handler error to its snake_case code and its class. The wire text follows from
// the code by rule, so the loop derives it instead of listing it: session_ended must give the text
// code local.error.session_ended and the fallback "session ended".
TEST(LocalErrors, HandlerTable) {
  const struct {
    HandlerError error;
    const char* code;
    LocalErrorCode error_class;
  } table[] = {
      {HandlerError::UnknownMethod, "unknown_method", UNSUPPORTED},
      {HandlerError::Extension, "extension", UNSUPPORTED},
      {HandlerError::ApiMajor, "api_major", UNSUPPORTED},
      {HandlerError::NotTheConsoleFrontend, "not_the_console_frontend", FORBIDDEN},
      {HandlerError::ApprovalWithdrawn, "approval_withdrawn", STALE},
      {HandlerError::NotYourPrompt, "not_your_prompt", FORBIDDEN},
      {HandlerError::ApprovalTooEarly, "approval_too_early", FORBIDDEN},
      {HandlerError::NotYourSession, "not_your_session", FORBIDDEN},
      {HandlerError::AddingPermissionsNeedsTheConsoleFrontend,
       "adding_permissions_needs_the_console_frontend", FORBIDDEN},
      {HandlerError::SessionEnded, "session_ended", STALE},
      {HandlerError::SessionIdRequired, "session_id_required", BAD_REQUEST},
      {HandlerError::SessionHandleRequired, "session_handle_required", BAD_REQUEST},
      {HandlerError::ChatText, "chat_text", BAD_REQUEST},
      {HandlerError::ConsoleUserOnly, "console_user_only", FORBIDDEN},
      {HandlerError::NoConsoleAgent, "no_console_agent", UNSUPPORTED},
      {HandlerError::OsPermissionRequestFailed, "os_permission_request_failed", UNSUPPORTED},
      {HandlerError::UnknownAdminOperation, "unknown_admin_operation", BAD_REQUEST},
      {HandlerError::AdminAuthorizationFailed, "admin_authorization_failed", FORBIDDEN},
      {HandlerError::AdminCapabilityRequired, "admin_capability_required", FORBIDDEN},
      {HandlerError::SettingsChanged, "settings_changed", CONFLICT},
      {HandlerError::InvalidSetting, "invalid_setting", BAD_REQUEST},
      {HandlerError::SettingsNotSaved, "settings_not_saved", BUSY},
      {HandlerError::SecretStoreUnavailable, "secret_store_unavailable", UNSUPPORTED},
      {HandlerError::AuditLogNotKept, "audit_log_not_kept", UNSUPPORTED},
      {HandlerError::ConsoleFrontendOrAdminOnly, "console_frontend_or_admin_only", FORBIDDEN},
      {HandlerError::NotRegistered, "not_registered", UNSUPPORTED},
      {HandlerError::KovaServerUnreachable, "kova_server_unreachable", BUSY},
  };
  for (const auto& row : table) {
    EXPECT_EQ(error_code(row.error), row.code);
    const LocalError e = handler_error(row.error);
    EXPECT_EQ(e.code(), row.error_class) << row.code;
    EXPECT_EQ(e.text().code(), std::string("local.error.") + row.code);
    EXPECT_TRUE(e.text().args().empty());
    // The expected fallback is the bare code with underscores turned into blanks, without the
    // local.error. prefix, so renaming a code also changes the words a client may show.
    std::string fallback = row.code;
    std::replace(fallback.begin(), fallback.end(), '_', ' ');
    EXPECT_EQ(e.text().fallback(), fallback);
    // Only the usage handler suggests when to retry.
    EXPECT_EQ(e.retry_after_ms(), row.error == HandlerError::KovaServerUnreachable ? 30000u : 0u)
        << row.code;
  }
}

TEST(LocalErrors, HandlerErrorResponseBytes) {
  // id 7, error { code UNSUPPORTED, text { code, fallback } }.
  const std::string code = "local.error.audit_log_not_kept";
  // The length bytes below are worked out from these two strings. The code has 12 + 18 = 30 bytes
  // (1e) and the fallback 18 (12), so text takes 2 + 30 + 2 + 18 = 52 bytes (34) and error 2 + 2 +
  // 52 = 56 (38). Changing either string means changing the lengths around it too.
  const std::string fallback = "audit log not kept";
  const std::string text = std::string("\x0a\x1e") + code + "\x1a\x12" + fallback;
  const std::string error = std::string("\x08\x05\x12\x34") + text;
  const std::string expected = std::string("\x08\x07\x7a\x38") + error;
  const LocalResponse response = handler_error_response(7, HandlerError::AuditLogNotKept);
  EXPECT_EQ(hex(response.encode(kova_wire::Profile::Preserving)), hex(expected));
  // Building an error must not create an empty scope on the way, since a present but empty message
  // still takes bytes on the wire.
  EXPECT_FALSE(response.has_scope());
}

TEST(LocalErrors, ConnectionErrors) {
  const struct {
    ConnectionError error;
    const char* sentence;
    LocalErrorCode error_class;
  } table[] = {
      {ConnectionError::HelloFirstOnce, "hello first, once", BAD_REQUEST},
      {ConnectionError::MajorOneRequired, "local API major 1 required", UNSUPPORTED},
      {ConnectionError::IdsMustIncrease, "request ids must increase", BAD_REQUEST},
      {ConnectionError::TooManyOutstanding, "too many outstanding requests", BUSY},
      {ConnectionError::NoAnswerInTime, "daemon did not answer in time", BUSY},
      {ConnectionError::EventQueueOverflow, "event queue overflow", RESYNC},
  };
  for (const auto& row : table) {
    const LocalResponse r = connection_error_response(9, row.error);
    EXPECT_EQ(r.id(), 9u);
    // The assertion stops the test here if the response has no error, because the checks after it
    // would then read only default values.
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().code(), row.error_class) << row.sentence;
    // Connection errors have no text code, so the sentence in the fallback is all that tells apart
    // two errors of one class, such as the two BUSY rows.
    EXPECT_EQ(r.error().text().code(), "");
    EXPECT_EQ(r.error().text().fallback(), row.sentence);
    EXPECT_EQ(r.error().retry_after_ms(), 0u);
  }
  // Overflow travels with id 0: the whole id-0 response is one record.
  const LocalResponse overflow = connection_error_response(0, ConnectionError::EventQueueOverflow);
  // Id 0 is the default and is not written, so the bytes start at the error field. The sentence
  // has 20 bytes (14), text 2 + 20 = 22 (16) and error 2 + 2 + 22 = 26 (1a).
  EXPECT_EQ(hex(overflow.encode(kova_wire::Profile::Preserving)),
            hex(std::string("\x7a\x1a\x08\x07\x12\x16\x1a\x14", 8) + "event queue overflow"));

  // A refusal takes its sentence from the caller and is FORBIDDEN in class; like the overflow it
  // answers no particular request, hence id 0.
  const LocalResponse refusal = refusal_response("not signed by the team");
  EXPECT_EQ(refusal.id(), 0u);
  EXPECT_EQ(refusal.error().code(), FORBIDDEN);
  EXPECT_EQ(refusal.error().text().fallback(), "not signed by the team");
}

// Takes the class as a plain number so that a row can also hold one the enum does not declare,
// such as 42.
LocalError error_of(std::int32_t number, std::string code, std::string fallback) {
  LocalError e;
  e.set_code(static_cast<LocalErrorCode>(number));
  // Touching mutable_text would make the text present, so with both strings empty it is left
  // alone. This is what lets the last row test an error without any text.
  if (!code.empty() || !fallback.empty()) {
    e.mutable_text()->set_code(std::move(code));
    e.mutable_text()->set_fallback(std::move(fallback));
  }
  return e;
}

// Class 1 becomes Refused and keeps the fallback, while 6 and 7 become Busy and ResyncRequired
// with the text dropped, as their kind says enough to act on. The other numbers in the table
// become Daemon, with the text code standing in when the fallback is empty. The number itself is
// kept in each row.
TEST(LocalErrors, ClientReading) {
  const struct {
    const char* name;
    LocalError error;
    ClientError expected;
  } table[] = {
      {"forbidden keeps the text", error_of(1, "local.error.not_your_session", "not your session"),
       {ClientErrorKind::Refused, 1, "not your session"}},
      {"busy drops the text", error_of(6, "local.error.kova_server_unreachable", "unreachable"),
       {ClientErrorKind::Busy, 6, ""}},
      {"resync drops the text", error_of(7, "", "event queue overflow"),
       {ClientErrorKind::ResyncRequired, 7, ""}},
      {"empty fallback shows the code", error_of(2, "local.error.session_ended", ""),
       {ClientErrorKind::Daemon, 2, "local.error.session_ended"}},
      {"unspecified is a daemon error", error_of(0, "", "x"), {ClientErrorKind::Daemon, 0, "x"}},
      {"undeclared class kept", error_of(42, "", "odd"), {ClientErrorKind::Daemon, 42, "odd"}},
      {"no text at all", error_of(8, "", ""), {ClientErrorKind::Daemon, 8, ""}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(client_error(row.error), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace kova_wire::local
