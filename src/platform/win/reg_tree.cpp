/*
 * Keeps one hive's keys and values in memory and finds, adds, removes and copies them. Each node
 * owns its subkeys in a vector sorted by RegCompareNames; lookup and insertion both search it by
 * halves, so they depend on that same order. Values sit in a plain list searched from the front.
 * Paths are split by RegSplitPath, tested by RegPathFault and followed one name at a time by
 * RegFindKey.
 */
#include "platform/win/reg_tree.h"

#include <algorithm>
#include <utility>

namespace {

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Letters compare as capitals and bytes as unsigned, so "ab" sorts before "a_" ('B' is 0x42, '_'
// is 0x5F) and bytes from 0x80 up follow all ASCII. When one name begins the other, the shorter
// comes first.
int RegCompareNames(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(Fold(a[i]));
    auto cb = static_cast<unsigned char>(Fold(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::vector<std::string> RegSplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// An empty name passes, as the default value needs.
bool RegNameIsValid(std::string_view name) {
  return name.find_first_of("\r\n") == std::string_view::npos;
}

RegNode* RegNode::FindSubkey(std::string_view name) const {
  auto it = std::lower_bound(m_subkeys.begin(), m_subkeys.end(), name,
                             [](const std::unique_ptr<RegNode>& k, std::string_view n) {
                               return RegCompareNames(k->m_name, n) < 0;
                             });
  // The search gives the first subkey not below name, which may be a different one, hence the test
  // for equality.
  if (it != m_subkeys.end() && RegNamesEqual((*it)->m_name, name)) return it->get();
  return nullptr;
}

RegNode* RegNode::AddSubkey(std::string_view name, bool* created) {
  auto it = std::lower_bound(m_subkeys.begin(), m_subkeys.end(), name,
                             [](const std::unique_ptr<RegNode>& k, std::string_view n) {
                               return RegCompareNames(k->m_name, n) < 0;
                             });
  if (it != m_subkeys.end() && RegNamesEqual((*it)->m_name, name)) {
    if (created) *created = false;
    return it->get();
  }
  if (created) *created = true;
  // Inserting at the search position keeps the order. Only the owning pointers move, so a RegNode*
  // held elsewhere stays valid, but iterators into Subkeys() do not.
  return m_subkeys.insert(it, std::make_unique<RegNode>(std::string(name)))->get();
}

bool RegNode::RemoveSubkey(std::string_view name) {
  for (auto it = m_subkeys.begin(); it != m_subkeys.end(); ++it) {
    if (RegNamesEqual((*it)->m_name, name)) {
      // Destroys the whole subtree, so pointers to nodes in it are dead afterwards.
      m_subkeys.erase(it);
      return true;
    }
  }
  return false;
}

const RegValue* RegNode::FindValue(std::string_view name) const {
  for (const RegValue& v : m_values)
    if (RegNamesEqual(v.name, name)) return &v;
  return nullptr;
}

void RegNode::SetValue(std::string_view name, DWORD type, std::string data) {
  for (RegValue& v : m_values) {
    if (RegNamesEqual(v.name, name)) {
      // An existing value keeps its place and the spelling of its name; only type and data change.
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  m_values.push_back(RegValue{std::string(name), type, std::move(data)});
}

bool RegNode::RemoveValue(std::string_view name) {
  for (auto it = m_values.begin(); it != m_values.end(); ++it) {
    if (RegNamesEqual(it->name, name)) {
      m_values.erase(it);
      return true;
    }
  }
  return false;
}

RegNode::~RegNode() {
  // Each node is taken apart before it goes, so that no destructor below
  // this one has subkeys of its own to destroy.
  std::vector<std::unique_ptr<RegNode>> pending = std::move(m_subkeys);
  while (!pending.empty()) {
    std::unique_ptr<RegNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& k : node->m_subkeys) pending.push_back(std::move(k));
    node->m_subkeys.clear();
  }
}

std::unique_ptr<RegNode> RegNode::Clone() const {
  auto top = std::make_unique<RegNode>(m_name);
  std::vector<std::pair<const RegNode*, RegNode*>> pending{{this, top.get()}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    to->m_values = from->m_values;
    to->m_subkeys.reserve(from->m_subkeys.size());
    for (const auto& k : from->m_subkeys) {
      // Copying in the source's order keeps the subkeys sorted without comparing names.
      to->m_subkeys.push_back(std::make_unique<RegNode>(k->m_name));
      pending.emplace_back(k.get(), to->m_subkeys.back().get());
    }
  }
  return top;
}

const char* RegPathFault(const std::vector<std::string>& path) {
  if (path.size() > kRegMaxKeyDepth) return "key nested deeper than 512 levels";
  // Counts the backslashes between names: A\BC\D has 2 plus 4 characters, 6 in all. The test for
  // empty keeps size() - 1 from wrapping.
  size_t length = path.empty() ? 0 : path.size() - 1;
  for (const std::string& name : path) {
    if (name.size() > kRegMaxKeyName) return "key name longer than 255 characters";
    length += name.size();
  }
  if (length > kRegMaxKeyPath) return "key path longer than 32767 characters";
  return nullptr;
}

// An empty path gives root itself.
RegNode* RegFindKey(RegNode* root, const std::vector<std::string>& path) {
  RegNode* node = root;
  for (const std::string& name : path) {
    if (node == nullptr) return nullptr;
    node = node->FindSubkey(name);
  }
  return node;
}
