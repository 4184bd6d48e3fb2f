/*
 * Collects the names a certificate carries, from two places: entries of its subject, converted to
 * UTF-8, and its subject-alternative-name extension. NamesOf gathers both kinds for rule matching,
 * while UriNamesText reuses the URI part alone. A name that is absent gives an empty list, not an
 * error.
 */
#include "tls/certificate_names.h"

#include <openssl/x509v3.h>

#include <memory>

#include "tls/ssl_handles.h"

namespace pellaquin {
namespace {

using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, SslFree<GENERAL_NAMES_free>>;

std::string utf8(const ASN1_STRING* value) {
  unsigned char* text = nullptr;
  const int size = ASN1_STRING_to_UTF8(&text, value);
  // A negative size means the conversion failed and left no buffer to free. The caller still adds
  // the resulting "" to its list.
  if (size < 0) return {};
  std::string copy(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  OPENSSL_free(text);
  return copy;
}

std::vector<std::string> subjectEntries(X509* certificate, int nid) {
  std::vector<std::string> entries;
  X509_NAME* subject = X509_get_subject_name(certificate);
  // The search starts after the given position, so -1 includes entry 0 and passing i finds the
  // next match; a negative result ends the loop.
  for (int i = X509_NAME_get_index_by_NID(subject, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(subject, nid, i)) {
    entries.push_back(utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
  }
  return entries;
}

// The alternative names of one type (GEN_DNS, GEN_URI); IA5 strings, taken
// as they are, except those with a NUL byte, which could pass for a shorter name.
std::vector<std::string> alternativeNames(X509* certificate, int type) {
  std::vector<std::string> names;
  // Null when the certificate has no such extension or it cannot be decoded; the loop then does
  // not run.
  GeneralNamesPtr all(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; all && i < sk_GENERAL_NAME_num(all.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(all.get(), i);
    if (name->type != type) continue;
    const ASN1_IA5STRING* text = type == GEN_DNS ? name->d.dNSName : name->d.uniformResourceIdentifier;
    // The explicit length keeps an embedded NUL in the string, where the next check can find it;
    // building from the pointer alone would cut the name there.
    std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), static_cast<std::size_t>(ASN1_STRING_length(text)));
    if (value.find('\0') == std::string::npos) names.push_back(std::move(value));
  }
  return names;
}

}  // namespace

PeerNames NamesOf(X509* certificate) {
  return {subjectEntries(certificate, NID_commonName), subjectEntries(certificate, NID_organizationalUnitName),
          alternativeNames(certificate, GEN_DNS), alternativeNames(certificate, GEN_URI)};
}

std::string UriNamesText(X509* certificate) {
  std::string text;
  for (const std::string& uri : alternativeNames(certificate, GEN_URI)) text += (text.empty() ? "" : ",") + uri;
  return text;
}

}  // namespace pellaquin
