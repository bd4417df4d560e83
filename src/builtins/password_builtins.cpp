// Password hashes: password_hash and password_verify.
//
// New hashes are Argon2id in the PHC string form with the costs PHP uses
// by default, so either system checks the other's hashes. Verifying takes
// Argon2id (and Argon2i) hashes and bcrypt hashes ($2y$, $2b$), which is
// what sites in PHP have stored.
#include <argon2.h>
#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/system_random.h"

namespace {

constexpr char kNoRandom[] = "password_hash could not get random bytes";
constexpr char kHashFailed[] = "password_hash failed: ";

constexpr std::uint32_t kTimeCost = 4;
constexpr std::uint32_t kMemoryCostKiB = 64 * 1024;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

void finish(RequestContext &ctx, int count, StackSlot *args, const Value &result) {
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// password_hash(password): a new Argon2id hash of the password with a
// random salt.
void builtinPasswordHash(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view password = bytesOf(argument(ctx, args, 0, ValueType::String));
  std::array<unsigned char, kSaltBytes> salt;
  if (!systemRandomBytes(salt)) builtinError(ctx, kNoRandom);
  std::string encoded(argon2_encodedlen(kTimeCost, kMemoryCostKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id), '\0');
  int rc = argon2id_hash_encoded(kTimeCost, kMemoryCostKiB, kLanes, password.data(), password.size(), salt.data(),
                                 salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) builtinError(ctx, poolStrdup(ctx, (std::string(kHashFailed) + argon2_error_message(rc)).c_str()));
  encoded.resize(encoded.find('\0'));
  finish(ctx, count, args, newStringResult(ctx, encoded));
}

bool argon2Matches(std::string_view password, const std::string &hash, argon2_type type) {
  return argon2_verify(hash.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

// bcrypt reads the password up to a NUL: one with a NUL inside matches no
// hash rather than the hash of its first part.
bool bcryptMatches(std::string_view password, const std::string &hash) {
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const char *computed = crypt_rn(std::string(password).c_str(), hash.c_str(), data.get(), sizeof *data);
  return computed && std::string_view(computed).size() == hash.size() &&
         CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
}

bool passwordMatches(std::string_view password, std::string_view stored) {
  // The hash is given to C functions: one with a NUL inside is no hash.
  if (stored.find('\0') != std::string_view::npos) return false;
  std::string hash(stored);
  if (stored.starts_with("$argon2id$")) return argon2Matches(password, hash, Argon2_id);
  if (stored.starts_with("$argon2i$")) return argon2Matches(password, hash, Argon2_i);
  if (stored.starts_with("$2y$") || stored.starts_with("$2b$")) return bcryptMatches(password, hash);
  return false;
}

// password_verify(password, hash): whether the password is the one the
// hash was made from; false for a hash of any other form.
void builtinPasswordVerify(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view password = bytesOf(argument(ctx, args, 0, ValueType::String));
  std::string_view hash = bytesOf(argument(ctx, args, 1, ValueType::String));
  finish(ctx, count, args, booleanValue(passwordMatches(password, hash)));
}

} // namespace

const BuiltinEntry kPasswordBuiltins[] = {
    {"password_hash", builtinPasswordHash, 1, 1, ""},
    {"password_verify", builtinPasswordVerify, 2, 2, ""},
    {"", nullptr, 0, 0, nullptr},
};
