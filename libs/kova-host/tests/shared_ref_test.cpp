#include "kova_host/shared_ref.hpp"

#include <memory>

#include "kova_host/local/api.hpp"
#include "kova_host/run/netstart.hpp"

namespace kova_host {
namespace {

// A required service cannot be left out: neither the handle nor the inputs
// built of them have an empty form.
template <class T>
constexpr bool kHasEmptyForm = requires { T{}; };
static_assert(kHasEmptyForm<std::shared_ptr<int>>);  // the probe itself
static_assert(!kHasEmptyForm<SharedRef<int>>);
static_assert(!kHasEmptyForm<local::LocalApiInputs>);
static_assert(!kHasEmptyForm<netstart::NetworkInputs>);

}  // namespace
}  // namespace kova_host
