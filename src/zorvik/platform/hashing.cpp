/*
 * Computes SHA-256 through OpenSSL's EVP digest interface. The constructor creates and initializes
 * a context kept behind the opaque State, update feeds bytes into it, and hex_digest finalizes it
 * into lower-case hexadecimal. sha256_hex runs those three steps once for a single buffer.
 */
#include "zorvik/platform/hashing.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace zorvik::hashing {

struct Sha256::State {
  State() : context(EVP_MD_CTX_new()) {}
  ~State() { EVP_MD_CTX_free(context); }
  EVP_MD_CTX* context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Fails when the context could not be allocated as well as when the digest cannot be
  // initialized.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(state_->context, data.data(), data.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->context, digest, &size);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte becomes two digits, high nibble first: 0x3a gives "3a", so 32 digest bytes yield
    // 64 characters.
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.hex_digest();
}

}  // namespace zorvik::hashing
