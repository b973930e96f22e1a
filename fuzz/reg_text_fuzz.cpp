// Feeds a .reg file, as `tqb settings import` takes one from anywhere and as
// a hive file an administrator edited, to the hive text reader
// (RegApplyText); the bytes are a block of exactly their length. Run with a
// large -max_len (scripts/fuzz.sh gives 256 KB) so that key lines can reach
// and pass the registry's nesting and length limits.
//
// Properties: a file that reads gives a tree within the registry's limits
// (names of at most 255 characters, at most 512 levels, names without line
// breaks); that tree, written by RegWriteText, reads back to the same tree
// (every key, value name, type and byte) and writes back to the same text; a
// file that does not read names a line within the file and says why.
// Read as a hive file is (keys beyond the limits left out and kept), it reads
// whenever it reads as an import does, to the same tree when it had no such
// key; the tree is within the limits, and the tree with its left-out keys,
// written as a hive is rewritten, reads back to the same tree and the same
// left-out keys.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "platform/win/reg_text.h"

namespace {

// The tree in a canonical text, depth first, without recursion.
std::string Dump(const RegNode& root, size_t* maxDepth) {
  std::string out;
  std::vector<std::pair<const RegNode*, size_t>> pending{{&root, 0}};
  *maxDepth = 0;
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > *maxDepth) *maxDepth = depth;
    FUZZ_CHECK(node->Name().size() <= kRegMaxKeyName, "a key name of %zu", node->Name().size());
    FUZZ_CHECK(RegNameIsValid(node->Name()), "a key name with a line break");
    out += std::to_string(depth) + "[" + node->Name() + "]\n";
    for (const RegValue& v : node->Values()) {
      FUZZ_CHECK(RegNameIsValid(v.name), "a value name with a line break");
      out += " '" + v.name + "' " + std::to_string(v.type) + " " + std::to_string(v.data.size()) +
             ":" + v.data + "\n";
    }
    const auto& subs = node->Subkeys();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) pending.emplace_back(it->get(), depth + 1);
  }
  return out;
}

size_t Lines(const std::string& bytes) {
  size_t n = 1;
  for (char c : bytes) n += c == '\n';
  return n;
}

std::string LeftOutDump(const std::vector<RegLeftOutKey>& keys) {
  std::string out;
  for (const RegLeftOutKey& k : keys) {
    FUZZ_CHECK(!k.message.empty() && k.line >= 1, "a left-out key without its line or reason");
    out += std::to_string(k.path.size()) + ":";
    for (const std::string& name : k.path) out += "\\" + name;
    size_t depth = 0;
    out += "\n" + Dump(*k.values, &depth);
  }
  return out;
}

// The file read as a hive; strict tells whether it read as an import.
void CheckAsHive(const std::string& bytes, bool strict, const std::string& strictTree) {
  RegNode root;
  RegTextError error;
  std::vector<RegLeftOutKey> leftOut;
  const bool read = RegApplyText(bytes, &root, &error, &leftOut);
  if (strict) FUZZ_CHECK(read, "a file that imports does not read as a hive");
  if (!read) return;
  size_t depth = 0;
  const std::string tree = Dump(root, &depth);
  FUZZ_CHECK(depth <= kRegMaxKeyDepth, "a hive tree %zu levels deep", depth);
  if (strict) FUZZ_CHECK(tree == strictTree && leftOut.empty(), "a file within the limits reads otherwise as a hive");
  const std::string text =
      RegWriteText(root, "HKEY_CURRENT_USER", false) + RegWriteLeftOut(leftOut, "HKEY_CURRENT_USER");
  RegNode back;
  std::vector<RegLeftOutKey> backLeftOut;
  FUZZ_CHECK(RegApplyText(text, &back, &error, &backLeftOut), "the rewritten hive does not read: line %d: %s",
             error.line, error.message.c_str());
  FUZZ_CHECK(Dump(back, &depth) == tree, "the hive tree read back differs");
  FUZZ_CHECK(LeftOutDump(backLeftOut) == LeftOutDump(leftOut), "the left-out keys read back differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  RegNode root;
  RegTextError error;
  if (!RegApplyText(bytes, &root, &error)) {
    CheckAsHive(bytes, false, std::string());
    FUZZ_CHECK(!error.message.empty(), "a refusal without a reason");
    // A UTF-16 file has about half as many bytes per line; its lines are
    // counted after conversion, never more than there are bytes.
    FUZZ_CHECK(error.line >= 1 && static_cast<size_t>(error.line) <= Lines(bytes) + size / 2,
               "line %d of a file of %zu bytes", error.line, size);
    return 0;
  }
  size_t depth = 0;
  const std::string tree = Dump(root, &depth);
  FUZZ_CHECK(depth <= kRegMaxKeyDepth, "a tree %zu levels deep", depth);

  const std::string text = RegWriteText(root, "HKEY_CURRENT_USER", false);
  RegNode back;
  RegTextError backError;
  FUZZ_CHECK(RegApplyText(text, &back, &backError), "the written text does not read: line %d: %s",
             backError.line, backError.message.c_str());
  size_t backDepth = 0;
  FUZZ_CHECK(Dump(back, &backDepth) == tree, "the tree read back differs");
  FUZZ_CHECK(RegWriteText(back, "HKEY_CURRENT_USER", false) == text, "the text written back differs");
  CheckAsHive(bytes, true, tree);
  return 0;
}
