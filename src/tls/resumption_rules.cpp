/*
 * Ties session tickets to the rules of the listener that issued them. InstallResumptionRules
 * stores one TicketMark with the context; markTicket writes it into each new ticket, and
 * checkTicket compares it when a ticket comes back, then puts the session's certificate through
 * the installed peer check again. KeepLineage lets a successor accept its predecessor's tickets.
 */
#include "tls/resumption_rules.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>

#include "tls/context.h"
#include "tls/peer_verify.h"

namespace pellaquin {
namespace {

constexpr std::size_t kLineageSize = 16;

// What a ticket carries, and what it is compared with.
struct TicketMark {
  // Both fields are byte arrays, 16 + 32 = 48 bytes without padding, so the struct can travel in a
  // ticket as raw memory.
  std::array<unsigned char, kLineageSize> Lineage{};
  std::array<unsigned char, SHA256_DIGEST_LENGTH> Rules{};
};

TicketMark* markOf(const SSL_CTX* context) {
  return static_cast<TicketMark*>(SSL_CTX_get_ex_data(context, ContextSlot<TicketMark>()));
}

int markTicket(SSL* ssl, void* arg) {
  const auto* mark = static_cast<const TicketMark*>(arg);
  return SSL_SESSION_set1_ticket_appdata(SSL_get_session(ssl), mark, sizeof *mark);
}

bool sameRulesOrLineage(SSL_SESSION* session, const TicketMark& mark) {
  void* data = nullptr;
  std::size_t size = 0;
  // The size must match before the cast, or the comparison could read past the ticket's data.
  if (SSL_SESSION_get0_ticket_appdata(session, &data, &size) != 1 || size != sizeof(TicketMark)) return false;
  const auto* carried = static_cast<const TicketMark*>(data);
  // Either match is enough: after a reload with changed rules the digests differ but the lineage
  // still agrees, and TakesAlone then judges the certificate.
  return carried->Lineage == mark.Lineage || carried->Rules == mark.Rules;
}

// Tickets that do not decrypt, or that the rules refuse, are ignored: the
// client gets a full handshake and, where it succeeds, a new ticket.
SSL_TICKET_RETURN checkTicket(SSL* ssl, SSL_SESSION* session, const unsigned char*, std::size_t, SSL_TICKET_STATUS status,
                              void* arg) {
  if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) return SSL_TICKET_RETURN_IGNORE_RENEW;
  const auto* mark = static_cast<const TicketMark*>(arg);
  if (!sameRulesOrLineage(session, *mark)) return SSL_TICKET_RETURN_IGNORE_RENEW;
  const PeerCheck* check = InstalledPeerCheck(SSL_get_SSL_CTX(ssl));
  X509* certificate = SSL_SESSION_get0_peer(session);
  // A session without a client certificate has nothing to judge here and passes on its mark alone.
  if (check && certificate && !check->TakesAlone(certificate)) return SSL_TICKET_RETURN_IGNORE_RENEW;
  // A ticket the library wants renewed stays usable, and the client gets a fresh one.
  return status == SSL_TICKET_SUCCESS_RENEW ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_USE;
}

}  // namespace

void InstallResumptionRules(SSL_CTX* context, const std::string& rulesText) {
  auto mark = std::make_unique<TicketMark>();
  RAND_bytes(mark->Lineage.data(), kLineageSize);
  SHA256(reinterpret_cast<const unsigned char*>(rulesText.data()), rulesText.size(), mark->Rules.data());
  TicketMark* kept = KeepWithContext(context, std::move(mark));
  SSL_CTX_set_session_ticket_cb(context, markTicket, checkTicket, kept);
}

void KeepLineage(SSL_CTX* successor, const SSL_CTX* replaced) {
  TicketMark* mark = markOf(successor);
  const TicketMark* earlier = markOf(replaced);
  // Only the lineage moves over; the digest must keep describing the successor's own rules. The
  // ticket callbacks read this same object without a lock.
  if (mark && earlier) mark->Lineage = earlier->Lineage;
}

}  // namespace pellaquin
