// Auxiliary password entries keep a salted, deliberately slow hash (libsodium
// crypto_pwhash_str, Argon2id); a password itself is never stored.
#pragma once

#include <string>
#include <string_view>

namespace nex {

// Throws TableError (kOutOfMemory) when the hash cannot be computed.
std::string HashPassword(std::string_view password);
bool PasswordMatches(const std::string& hash, std::string_view password);

}  // namespace nex
