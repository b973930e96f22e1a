// Reading and writing the .reg text form of a hive. Internal to the registry
// stand-in; the format is described in registry.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/win/reg_tree.h"

struct RegTextError {
  int line = 0;  // 1-based line of the file where reading stopped
  std::string message;
};

// Applies the file's keys, values and deletions to root, the hive's root key
// (keys below either HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER land below root).
// On false root may be half changed: callers apply to a copy.
bool RegApplyText(std::string_view fileBytes, RegNode* root, RegTextError* error);

// The "REGEDIT4" text of key and everything below it. keyPath is the key's
// full path as key lines name it ("HKEY_CURRENT_USER\SOFTWARE"). Every key
// below key gets its line, empty or not, so that empty keys persist; key
// itself gets one when it has values or when writeTop is true (a hive's
// root has no line of its own unless it holds values).
std::string RegWriteText(const RegNode& key, const std::string& keyPath, bool writeTop);
