// The PEM text of --server-ca as the daemon reads it: every CERTIFICATE
// section's DER bytes in order, other sections passed over, a cut or broken
// section an error; and the root store made of the same text. No more
// certificates come out than the text has CERTIFICATE sections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova_net/tls/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  const auto certificates = kova_net::tls::pem_certificates(pem);
  const auto store = kova_net::tls::RootStore::from_pem(pem);
  if (!certificates) {
    if (certificates.error().empty() || store) std::abort();
    return 0;
  }
  std::size_t sections = 0;
  for (std::size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string_view::npos; ++at) {
    ++sections;
  }
  if (certificates->size() > sections) std::abort();
  return 0;
}
