/*
 * Answers account calls without any network: requests that would need a server's reply finish with
 * a network error, whatever their arguments, and nothing is kept between calls.
 */
#include "kova_host_kit/account/account_service.hpp"

namespace kova_host_kit::account {

QCoro::Task<AccountResult<AuthReply>> OfflineAccountService::sign_in(AppleCredential) {
  co_return std::unexpected(AccountAPIError::network());
}
QCoro::Task<AccountResult<AuthReply>> OfflineAccountService::refresh(std::string) {
  co_return std::unexpected(AccountAPIError::network());
}
// Signing out succeeds here, unlike the other calls, so a caller awaiting it sees no error.
QCoro::Task<AccountResult<void>> OfflineAccountService::sign_out(std::string) { co_return AccountResult<void>{}; }
QCoro::Task<AccountResult<AccountInfo>> OfflineAccountService::account(std::string) {
  co_return std::unexpected(AccountAPIError::network());
}
QCoro::Task<AccountResult<void>> OfflineAccountService::remove_host(std::string, std::string) {
  co_return std::unexpected(AccountAPIError::network());
}

}  // namespace kova_host_kit::account
