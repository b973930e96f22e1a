// NKeys: the Ed25519 keys a NATS server knows its users by.
//
// A key travels as text: one prefix byte that says what the key is (a user,
// an account, an operator; a seed carries that role in two bytes after its
// own marker), the 32 key bytes and a CRC-16 (XMODEM, little-endian), all in
// RFC 4648 base32 without padding. A user's public key starts with "U"
// (56 characters), its seed with "SU" (58 characters). The server holds
// public keys only; a tool proves it holds the seed by signing the nonce of
// the server's INFO.
//
// Contract callers rely on:
//  - TQbNKeyGenerate makes a new key pair of the given role from the
//    system's random source; false when the random source or libcrypto fails.
//  - TQbNKeyPublicFromSeed checks a seed text (length, base32, CRC, marker)
//    and gives its public key text and role; false, with nothing set, for a
//    text that is not a seed.
//  - TQbNKeySign gives the 64-byte Ed25519 signature of data with a seed.
//  - TQbNKeySignNoLeadingZero gives one whose first byte is not zero: the
//    one TQbNKeySign gives when it qualifies, else one made with a random
//    nonce, which verifies all the same (a verifier checks the equation, not
//    how the nonce was chosen). libnats 3.4 encodes a signature that starts
//    with a zero byte as nothing and sends its CONNECT without one, which
//    the server refuses as an authorization violation: 1 connect in 256.
//  - Neither the seed nor the raw private key is kept or logged; buffers that
//    held them are wiped before they are freed.
#pragma once

#include <string>
#include <string_view>

enum class TQbNKeyRole : unsigned char { kOperator = 14 << 3, kAccount = 0, kUser = 20 << 3 };

bool TQbNKeyGenerate(TQbNKeyRole role, std::string* seed, std::string* publicKey);
bool TQbNKeyPublicFromSeed(std::string_view seed, std::string* publicKey,
                           TQbNKeyRole* role = nullptr);
bool TQbNKeySign(std::string_view seed, std::string_view data, std::string* signature);
bool TQbNKeySignNoLeadingZero(std::string_view seed, std::string_view data, std::string* signature);

// RFC 4648 base32 without padding, and back (false for a character outside
// the alphabet or a length no encoding gives).
std::string TQbBase32Encode(std::string_view bytes);
bool TQbBase32Decode(std::string_view text, std::string* bytes);
