// JSON text helpers shared by the tqb subcommands that read or print JSON.
//
// The system's texts are single-byte; in JSON each byte is the character of
// the same code (ISO-8859-1), so every text goes through unchanged. Numbers
// are given as decimal texts, and a JSON integer is taken too.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using TqbJson = nlohmann::ordered_json;  // keys print in the order they are set

// All of standard input, binary.
std::string TqbReadAllStdin();

std::string TqbLatin1ToUtf8(std::string_view text);

// REQUIRES: text is valid UTF-8 (nlohmann has checked every text it parsed).
// False at the first character beyond U+00FF; out then holds the bytes of
// the characters before it.
bool TqbUtf8ToLatin1(std::string_view text, std::string& out);

// The first key of object that is not among known; nothing when all are.
// REQUIRES: object is a JSON object.
std::optional<std::string> TqbUnknownKey(const TqbJson& object,
                                         std::initializer_list<const char*> known);

// The text of a number given as a decimal text or a JSON integer; nothing
// for any other value (null included). The text itself is not checked.
std::optional<std::string> TqbNumberText(const TqbJson& value);
