// The seal of the tokens that the tools hand to the client and take back unchanged (the
// continuation offsets). A token must not show what it points to (a dialog that may be outside
// the allow list), and a made-up or altered one must not be taken: the body is encrypted
// (AES-256-CTR under a random IV) and authenticated (HMAC-SHA-256, cut to 16 bytes) under keys
// drawn when the seal is made, so a token lives as long as its seal.
#pragma once

#include <optional>

#include "common/bytes.h"

namespace qp::tools {

class TokenSeal {
 public:
  TokenSeal();  // fresh random keys

  // The seal for the life of the process, made at its first use.
  static const TokenSeal& Process();

  // IV, the encrypted body, tag.
  Bytes Seal(BytesView body) const;
  // The body of a token this seal made from a body of `bodySize` bytes; nullopt for anything
  // else (another length, another seal's token, a changed byte).
  std::optional<Bytes> Open(BytesView sealed, size_t bodySize) const;

 private:
  Bytes encKey_;
  Bytes macKey_;
};

}  // namespace qp::tools
