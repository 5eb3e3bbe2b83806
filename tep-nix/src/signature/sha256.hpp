// SHA-256 over a stream of chunks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tep_nix {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything given so far; the hasher starts over afterwards.
  Sha256Digest finish();

  static Sha256Digest of(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tep_nix
