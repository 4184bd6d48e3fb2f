#include "tls/revocation_lists.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <chrono>

#include "base/status.h"
#include "tls/certificate_info.h"
#include "tls/certificates.h"
#include "tls/pem.h"
#include "tls/ssl_error.h"

namespace pellaquin {
namespace {

std::vector<X509CrlPtr> parseCrls(std::string_view text) {
  std::vector<X509CrlPtr> crls;
  while (auto block = DecodePem(text)) {
    if (block->Type != "X509 CRL") continue;
    const auto* in = reinterpret_cast<const unsigned char*>(block->Bytes.data());
    if (X509CrlPtr crl{d2i_X509_CRL(nullptr, &in, static_cast<long>(block->Bytes.size()))}) crls.push_back(std::move(crl));
  }
  ERR_clear_error();  // blocks that did not parse are skipped, as in CA files
  return crls;
}

// The certificates that may have signed lists: the CA files', else the system's roots.
std::vector<X509Ptr> signerCandidates(std::span<const CertItem> cas) {
  std::vector<X509Ptr> candidates;
  for (const CertItem& item : cas) {
    for (X509Ptr& cert : PoolCertificates(item.CertPem)) candidates.push_back(std::move(cert));
  }
  if (!cas.empty()) return candidates;
  std::unique_ptr<X509_STORE, SslFree<X509_STORE_free>> store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) return candidates;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_up_ref(cert);
      candidates.emplace_back(cert);
    }
  }
  return candidates;
}

// The key of the candidate that signed the list, or null.
EvpPkeyPtr signerOf(X509_CRL* crl, const std::vector<X509Ptr>& candidates) {
  for (const X509Ptr& cert : candidates) {
    if (X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_CRL_get_issuer(crl)) != 0) continue;
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key && X509_CRL_verify(crl, key) == 1) {
      EVP_PKEY_up_ref(key);
      return EvpPkeyPtr(key);
    }
  }
  ERR_clear_error();
  return nullptr;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The library sorts a list's entries on its first lookup; done here, before
// the handshakes of several threads look it up.
void sortEntries(X509_CRL* crl) {
  std::unique_ptr<ASN1_INTEGER, SslFree<ASN1_INTEGER_free>> serial(ASN1_INTEGER_new());
  X509_REVOKED* revoked = nullptr;
  if (serial) X509_CRL_get0_by_serial(crl, &revoked, serial.get());
}

std::string issuerText(X509_CRL* crl) {
  char text[256];
  X509_NAME_oneline(X509_CRL_get_issuer(crl), text, sizeof text);
  return text;
}

}  // namespace

Error CheckRevocationFile(std::string_view text, std::span<const CertItem> cas) {
  const std::vector<X509CrlPtr> crls = parseCrls(text);
  if (crls.empty()) return Error("crl: no certificate revocation list in the file");
  const std::vector<X509Ptr> candidates = signerCandidates(cas);
  for (const X509CrlPtr& crl : crls) {
    if (!signerOf(crl.get(), candidates)) {
      return Error("crl: the list of " + issuerText(crl.get()) + " is not signed by a CA certificate of this side");
    }
  }
  return {};
}

std::shared_ptr<const RevocationLists> RevocationLists::Build(std::span<const CertItem> texts,
                                                               std::span<const CertItem> cas, std::string tunnel) {
  auto lists = std::shared_ptr<RevocationLists>(new RevocationLists());
  lists->tunnel_ = std::move(tunnel);
  const std::vector<X509Ptr> candidates = signerCandidates(cas);
  const std::int64_t now = unixNow();
  for (const CertItem& item : texts) {
    for (X509CrlPtr& crl : parseCrls(item.CertPem)) {
      auto entry = std::make_unique<Entry>();
      entry->File = item.CertFile;
      entry->Signer = signerOf(crl.get(), candidates);
      if (!entry->Signer) continue;  // the file changed since it was checked
      entry->NextUpdate = UnixTime(X509_CRL_get0_nextUpdate(crl.get()));
      sortEntries(crl.get());
      entry->Crl = std::move(crl);
      lists->warnIfStale(*entry, now);
      lists->entries_.push_back(std::move(entry));
    }
  }
  return lists;
}

// A late list is still used: refusing every client because the job that
// renews it is late would take the service down. The warning and the
// metric make the lateness visible.
void RevocationLists::warnIfStale(const Entry& entry, std::int64_t now) const {
  if (entry.NextUpdate == 0 || now <= entry.NextUpdate || entry.StaleTold.exchange(true)) return;
  Warn("Tunnel %s: CRL file %s is past its next update; it is used until a newer one is loaded.",
       {tunnel_, entry.File});
}

bool RevocationLists::Revoked(X509* certificate, X509* issuer) const {
  const std::int64_t now = unixNow();
  for (const auto& entry : entries_) {
    if (X509_NAME_cmp(X509_CRL_get_issuer(entry->Crl.get()), X509_get_issuer_name(certificate)) != 0) continue;
    if (issuer && EVP_PKEY_eq(X509_get0_pubkey(issuer), entry->Signer.get()) != 1) continue;
    warnIfStale(*entry, now);
    X509_REVOKED* revoked = nullptr;
    if (X509_CRL_get0_by_cert(entry->Crl.get(), &revoked, certificate) == 1) return true;
  }
  return false;
}

// One line per file: a file of several lists is due when its first list is.
std::vector<CrlInfo> RevocationLists::Describe() const {
  std::vector<CrlInfo> described;
  for (const auto& entry : entries_) {
    if (!described.empty() && described.back().File == entry->File) {
      CrlInfo& file = described.back();
      if (entry->NextUpdate != 0 && (file.NextUpdate == 0 || entry->NextUpdate < file.NextUpdate)) {
        file.NextUpdate = entry->NextUpdate;
      }
      continue;
    }
    described.push_back({entry->File, entry->NextUpdate});
  }
  return described;
}

}  // namespace pellaquin
