// SHA-256 digests. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zorvik::hashing {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// Incremental form for large inputs (files read in pieces).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest in lower-case hexadecimal; the object is finished afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zorvik::hashing
