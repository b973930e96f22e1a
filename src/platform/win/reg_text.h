// Reading and writing the .reg text form of a hive. Internal to the registry
// stand-in; the format is described in registry.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/reg_tree.h"

struct RegTextError {
  int line = 0;  // 1-based line of the file where reading stopped
  std::string message;
};

// A key of a hive file that the registry cannot hold (a name, depth or path
// beyond its limits, as earlier builds wrote them): left out of the tree, and
// kept with its values so that a rewrite of the hive writes it again.
struct RegLeftOutKey {
  int line = 0;                   // its first key line
  std::string message;            // why it is left out
  std::vector<std::string> path;  // the names below the hive's root
  std::unique_ptr<RegNode> values;  // its values (no subkeys: each has its own entry)
};

// Applies the file's keys, values and deletions to root, the hive's root key
// (keys below either HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER land below root).
// On false root may be half changed: callers apply to a copy.
// Without leftOut a key beyond the registry's limits fails the file; with it
// such a key, with its values, goes to *leftOut and the rest is applied (a
// [-KEY] line later in the file drops what it deletes from *leftOut too).
bool RegApplyText(std::string_view fileBytes, RegNode* root, RegTextError* error,
                  std::vector<RegLeftOutKey>* leftOut = nullptr);

// The key lines and values of left-out keys, below the root named rootName,
// to follow the text of RegWriteText.
std::string RegWriteLeftOut(const std::vector<RegLeftOutKey>& keys, const std::string& rootName);

// The two forms a hive's text is written in. kRegedit4: 8-bit text, every
// name and string byte as stored (UTF-8 for text that came from a Windows
// export or from tqb). kVersion5Utf16: as Windows' Registry Editor exports,
// UTF-16LE with a byte-order mark and CRLF line ends, the data of hex(1),
// hex(2) and hex(7) in UTF-16LE too; bytes that are not UTF-8 become U+FFFD.
enum class RegTextForm { kRegedit4, kVersion5Utf16 };

// The "REGEDIT4" text of key and everything below it. keyPath is the key's
// full path as key lines name it ("HKEY_CURRENT_USER\SOFTWARE"). Every key
// below key gets its line, empty or not, so that empty keys persist; key
// itself gets one when it has values or when writeTop is true (a hive's
// root has no line of its own unless it holds values).
// With kVersion5Utf16, the same in that form.
std::string RegWriteText(const RegNode& key, const std::string& keyPath, bool writeTop,
                         RegTextForm form = RegTextForm::kRegedit4);
