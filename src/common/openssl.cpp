/*
 * Fills a table of libcrypto function pointers and keeps it in a function-local static, so the
 * first call of functions() opens the library and later calls share the table.
 */
#include "common/openssl.hpp"

#include "common/shared_library.hpp"

namespace kelvarin::common::openssl {

namespace {

Result<Functions> openssl_load() {
  constexpr std::string_view kWhat = "OpenSSL's libcrypto";
  KELVARIN_ASSIGN_OR_RETURN(void* handle,
                            shared_library::open(kWhat, {"libcrypto.so.3", "libcrypto.so"}));
  Functions f;
// Driven by the header's list, so a name added there is both declared and resolved.
#define KELVARIN_OPENSSL_RESOLVE(name) \
  KELVARIN_TRY_STATUS(shared_library::resolve(handle, kWhat, #name, f.name));
  KELVARIN_OPENSSL_FUNCTIONS(KELVARIN_OPENSSL_RESOLVE)
#undef KELVARIN_OPENSSL_RESOLVE
  return f;
}

}  // namespace

const Functions& functions() {
  static const Functions loaded = [] {
    Result<Functions> f = openssl_load();
    if (!f.ok()) shared_library::fail(f.error());
    return *f;
  }();
  return loaded;
}

}  // namespace kelvarin::common::openssl
