// JSON text helpers shared by the tqb subcommands that read or print JSON.
//
// The system's texts are bytes, and on Linux they hold UTF-8: a text that
// is valid UTF-8 is a JSON string of the same characters, either way. A
// text that is not (bytes from another code page, cut in the middle of a
// character) is the object {"hex": "<its bytes, two digits each>"}, so that
// every text goes through unchanged and no JSON string is ever ambiguous;
// input takes both forms. kTqbTextHelp says so for --help. Numbers are
// given as decimal texts, and a JSON integer is taken too.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using TqbJson = nlohmann::ordered_json;  // keys print in the order they are set

// All of standard input, binary.
std::string TqbReadAllStdin();

// For --help of the commands that print or read texts in JSON.
extern const char kTqbTextHelp[];

// Whether bytes are valid UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), as a JSON string must be.
bool TqbIsUtf8(std::string_view bytes);

// A text as JSON: a string when it is UTF-8, else {"hex": ...}.
TqbJson TqbTextJson(std::string_view bytes);

// The bytes of a text given in JSON, in either form; false, with *why (may
// be null) saying what is wrong, for any other value.
bool TqbJsonText(const TqbJson& value, std::string& bytes, std::string* why);

// Kept for texts that are single-byte by their nature (ISO-8859-1).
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
