// The functions of OpenSSL's libcrypto that kelvarin calls, from the library opened on first use
// (see common/shared_library.hpp): content hashes, the resident service's token signatures and
// the updater's release signatures need it; the short agent commands never do.
//
//   const common::openssl::Functions& ssl = common::openssl::functions();
//   EVP_MD_CTX* ctx = ssl.EVP_MD_CTX_new();
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

// The functions called, one X(name) each.
#define KELVARIN_OPENSSL_FUNCTIONS(X) \
  X(CRYPTO_memcmp)                    \
  X(ERR_clear_error)                  \
  X(EVP_Digest)                       \
  X(EVP_DigestFinal_ex)               \
  X(EVP_DigestInit_ex)                \
  X(EVP_DigestUpdate)                 \
  X(EVP_DigestVerify)                 \
  X(EVP_DigestVerifyInit)             \
  X(EVP_MAC_CTX_free)                 \
  X(EVP_MAC_CTX_new)                  \
  X(EVP_MAC_fetch)                    \
  X(EVP_MAC_final)                    \
  X(EVP_MAC_init)                     \
  X(EVP_MAC_update)                   \
  X(EVP_MD_CTX_free)                  \
  X(EVP_MD_CTX_new)                   \
  X(EVP_PKEY_free)                    \
  X(EVP_PKEY_new_raw_public_key)      \
  X(EVP_sha256)                       \
  X(OPENSSL_cleanse)                  \
  X(OSSL_PARAM_construct_end)         \
  X(OSSL_PARAM_construct_utf8_string)

namespace kelvarin::common::openssl {

// One pointer per function, named as the function.
struct Functions {
#define KELVARIN_OPENSSL_POINTER(name) decltype(&::name) name = nullptr;
  KELVARIN_OPENSSL_FUNCTIONS(KELVARIN_OPENSSL_POINTER)
#undef KELVARIN_OPENSSL_POINTER
};

// The functions, loaded once per process. libcrypto is a dependency of the program: when it cannot
// be loaded the program says so on standard error and aborts.
const Functions& functions();

}  // namespace kelvarin::common::openssl
