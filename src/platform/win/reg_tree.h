// The in-memory form of one hive: a tree of keys holding typed values.
// Internal to the registry stand-in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

struct RegValue {
  std::string name;
  DWORD type = 0;
  std::string data;  // the value's bytes, exactly as set
};

// The registry's own limits on keys. Within them a key line of the file
// format can be written and read back, and the file a tree makes stays
// within a few megabytes: every key line repeats its whole path, so a deep
// chain of keys costs the square of its depth.
inline constexpr size_t kRegMaxKeyName = 255;   // characters of one key name
inline constexpr size_t kRegMaxKeyDepth = 512;  // levels below a hive's root
// Characters of a key's path below the hive's root, backslashes included:
// what a registry path may hold as a counted UTF-16 string.
inline constexpr size_t kRegMaxKeyPath = 32767;

// Why path (names below a hive's root) is not a key the registry can hold;
// null when it is.
const char* RegPathFault(const std::vector<std::string>& path);

// Trees are cloned, written and destroyed without recursion, so that no
// depth of tree, however it was made, can exhaust the stack.
class RegNode {
 public:
  explicit RegNode(std::string name = {}) : m_name(std::move(name)) {}
  ~RegNode();
  RegNode(const RegNode&) = delete;
  RegNode& operator=(const RegNode&) = delete;

  const std::string& Name() const { return m_name; }

  // Subkeys, kept sorted without regard to ASCII case.
  const std::vector<std::unique_ptr<RegNode>>& Subkeys() const { return m_subkeys; }
  RegNode* FindSubkey(std::string_view name) const;
  // The existing subkey of that name, or a new one; *created tells which.
  RegNode* AddSubkey(std::string_view name, bool* created = nullptr);
  bool RemoveSubkey(std::string_view name);

  // Values, in the order they were first set.
  const std::vector<RegValue>& Values() const { return m_values; }
  const RegValue* FindValue(std::string_view name) const;
  void SetValue(std::string_view name, DWORD type, std::string data);
  bool RemoveValue(std::string_view name);

  std::unique_ptr<RegNode> Clone() const;

 private:
  std::string m_name;
  std::vector<RegValue> m_values;
  std::vector<std::unique_ptr<RegNode>> m_subkeys;
};

// Compares names as the registry does: ASCII letters without regard to case,
// every other byte as it is.
int RegCompareNames(std::string_view a, std::string_view b);
inline bool RegNamesEqual(std::string_view a, std::string_view b) {
  return RegCompareNames(a, b) == 0;
}

// Splits a key path at its backslashes, skipping empty names.
std::vector<std::string> RegSplitPath(std::string_view path);

// A key or value name that the file format can hold: no line break.
bool RegNameIsValid(std::string_view name);

// The key at path below root, or null.
RegNode* RegFindKey(RegNode* root, const std::vector<std::string>& path);
