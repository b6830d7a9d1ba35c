// SHA-256 against the example vectors of FIPS 180-4 (and the lengths where the padding
// takes one block or two).
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "optmix/sha256.hpp"

namespace {

// Copies the string's characters into a byte vector, hashes them with sha256 and renders the
// digest through sha256_hex, so each case compares against a hex literal.
std::string digest_of(const std::string& text) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return optmix::sha256_hex(optmix::sha256(bytes));
}

}  // namespace

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // The 55- and 64-byte messages bracket the padding rule: 55 + 1 end byte + 8 length bytes fills
  // exactly one 64-byte block, while 56 or 64 bytes spill into a second.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: two padding blocks
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
  };
  for (const Case& c : cases) {
    // Traces the size, not the message, since the million-byte case would be unreadable.
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(digest_of(c.message), c.digest);
  }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::vector<std::uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const optmix::Sha256 whole = optmix::sha256(data);
  // Sizes 63, 64 and 65 leave partial blocks buffered across update calls.
  for (const std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(piece);
    optmix::Sha256Hasher hasher;
    // The last piece is trimmed: for piece 3 that is 333 pieces of 3 and a final single byte.
    for (std::size_t at = 0; at < data.size(); at += piece)
      hasher.update(std::span<const std::uint8_t>(data).subspan(at, std::min(piece, data.size() - at)));
    EXPECT_EQ(hasher.finish(), whole);
  }
}
