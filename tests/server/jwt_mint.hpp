// JSON Web Tokens minted for tests: base64url parts signed with HMAC (SHA-256 for HS256).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::server {

inline std::string jwt_test_base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

inline std::string jwt_test_hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// A token over the given header and payload JSON texts, signed with `secret` and `md`.
inline std::string jwt_test_mint_raw(std::string_view header, std::string_view payload,
                                     std::string_view secret, const EVP_MD* md = EVP_sha256()) {
  std::string signed_part = jwt_test_base64url(header) + "." + jwt_test_base64url(payload);
  return signed_part + "." + jwt_test_base64url(jwt_test_hmac(md, secret, signed_part));
}

}  // namespace kelvarin::server
