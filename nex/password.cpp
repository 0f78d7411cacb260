/*
 * Hashes and checks passwords with libsodium's crypto_pwhash string format, whose output holds the
 * salt and cost parameters. Both functions make sure the library is initialised first.
 */
#include "nex/password.h"

#include <sodium.h>

#include "nex/table.h"

namespace nex {
namespace {

void InitSodium() {
  // sodium_init runs once per process; if it fails, every later call throws.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw TableError(kOutOfMemory, "the password hashing library cannot start");
}

}  // namespace

std::string HashPassword(std::string_view password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw TableError(kOutOfMemory, "not enough memory to hash a password");
  return std::string(out);
}

bool PasswordMatches(const std::string& hash, std::string_view password) {
  InitSodium();
  // The cost parameters are read from the stored string, and any mismatch or unusable hash gives
  // false.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace nex
