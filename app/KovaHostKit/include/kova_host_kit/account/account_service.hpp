// The asynchronous account operations through which the account model does
// all of its web work. Every failure the service or the network causes is an
// AccountAPIError.
#pragma once

#include "kova_rt/expected.hpp"
#include <string>

#include <qcoro/qcorotask.h>

#include "kova_host_kit/account/account_records.hpp"

namespace kova_host_kit::account {

template <class T>
using AccountResult = std::expected<T, AccountAPIError>;

class AccountService {
 public:
  virtual ~AccountService() = default;

  virtual QCoro::Task<AccountResult<AuthReply>> sign_in(AppleCredential credential) = 0;
  virtual QCoro::Task<AccountResult<AuthReply>> refresh(std::string refresh_token) = 0;
  virtual QCoro::Task<AccountResult<void>> sign_out(std::string refresh_token) = 0;
  virtual QCoro::Task<AccountResult<AccountInfo>> account(std::string access_token) = 0;
  virtual QCoro::Task<AccountResult<void>> remove_host(std::string access_token, std::string device_key_hash) = 0;
};

// A service that never touches the network, for previews: sign-out succeeds
// and does nothing, every other call fails with network.
class OfflineAccountService final : public AccountService {
 public:
  QCoro::Task<AccountResult<AuthReply>> sign_in(AppleCredential credential) override;
  QCoro::Task<AccountResult<AuthReply>> refresh(std::string refresh_token) override;
  QCoro::Task<AccountResult<void>> sign_out(std::string refresh_token) override;
  QCoro::Task<AccountResult<AccountInfo>> account(std::string access_token) override;
  QCoro::Task<AccountResult<void>> remove_host(std::string access_token, std::string device_key_hash) override;
};

}  // namespace kova_host_kit::account
