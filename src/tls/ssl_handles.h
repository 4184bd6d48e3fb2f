/*
 * Gives OpenSSL objects unique_ptr owners whose deleter type is built from the library's free
 * function, so no function pointer is stored in a handle, and handles of different object types
 * cannot be mixed up.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace pellaquin {

// Owning handles for OpenSSL objects: each frees its object with the
// library's matching function.
template <auto Free>
struct SslFree {
  // The object type is deduced at the call, so one template serves all the aliases; unique_ptr
  // does not call it for null.
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using X509Ptr = std::unique_ptr<X509, SslFree<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, SslFree<EVP_PKEY_free>>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, SslFree<EVP_CIPHER_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, SslFree<EVP_CIPHER_CTX_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, SslFree<X509_SIG_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, SslFree<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, SslFree<BIO_free>>;
using Pkcs8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, SslFree<PKCS8_PRIV_KEY_INFO_free>>;

}  // namespace pellaquin
