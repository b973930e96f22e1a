// SHA-256 of a byte string, as 64 lower-case hex digits.
//
// The transport needs a collision-resistant digest only to turn a tool name
// too long for a subject into a fixed-size subject token; a few dozen lines
// of our own spare the layer a dependency on a crypto library for that one
// use. Written from the published algorithm (FIPS 180-4); checked against
// its standard test vectors.
#pragma once

#include <string>
#include <string_view>

std::string TQbSha256Hex(std::string_view bytes);
