#include "tls/ca_pool.h"

#include <openssl/err.h>

#include "tls/certificates.h"

namespace pellaquin {

std::vector<std::string> UseCaPool(SSL_CTX* context, std::span<const CertItem> caData, bool server) {
  std::vector<std::string> empty;
  X509_STORE* store = X509_STORE_new();
  // Only a server names its accepted authorities, in its certificate request.
  STACK_OF(X509_NAME)* names = server ? sk_X509_NAME_new_null() : nullptr;
  for (const CertItem& item : caData) {
    const auto certificates = PoolCertificates(item.CertPem);
    if (certificates.empty()) empty.push_back(item.CertFile);
    for (const X509Ptr& certificate : certificates) {
      X509_STORE_add_cert(store, certificate.get());
      if (!names) continue;
      if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(certificate.get()))) sk_X509_NAME_push(names, name);
    }
  }
  ERR_clear_error();  // a certificate given twice is refused, and harmlessly so
  SSL_CTX_set_cert_store(context, store);
  if (names) SSL_CTX_set_client_CA_list(context, names);
  return empty;
}

}  // namespace pellaquin
