// The one short text shown to the person for any failure of the model's
// operations, the connection loop and the account model. Texts are
// localizable: the English text is the key and the fallback.
#pragma once

#include <string>

#include "kova_host_kit/admin_operation.hpp"
#include "kova_host_kit/local_api_error.hpp"

namespace kova_host_kit {

std::string status_text(const LocalAPIError& error);
std::string status_text(const AdminError& error);
// Any failure that is neither of the above.
std::string status_text_unknown();

}  // namespace kova_host_kit
