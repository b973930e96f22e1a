/*
 * Exercises the pointer list, the arrays and the string-keyed map through adding, removing and
 * walking, and compares the resulting order and sizes. The list tests carry small integers as
 * pointers: V packs them and Walk unpacks them, and nothing dereferences them. Walks share one
 * protocol, in which a POSITION is advanced by the call that fetches an element and becomes null
 * at the end.
 */
#include "platform/afx/collections.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<long> Walk(const CPtrList& list) {
  std::vector<long> out;
  // GetNext returns the element at pos and moves pos on, so the loop needs no step of its own. An
  // empty list starts with a null position and yields an empty vector.
  for (POSITION pos = list.GetHeadPosition(); pos;) out.push_back(reinterpret_cast<long>(list.GetNext(pos)));
  return out;
}

void* V(long v) { return reinterpret_cast<void*>(v); }

}  // namespace

TEST(CPtrList, OrderAndRemoval) {
  CPtrList list;
  EXPECT_EQ(list.GetBlockSize(), 10);
  list.AddTail(V(2));
  POSITION three = list.AddTail(V(3));
  list.AddHead(V(1));
  EXPECT_EQ(Walk(list), (std::vector<long>{1, 2, 3}));
  // The position saved from AddTail still names the same node after insertions on either side of
  // it.
  list.InsertBefore(three, V(25));
  list.InsertAfter(three, V(4));
  EXPECT_EQ(Walk(list), (std::vector<long>{1, 2, 25, 3, 4}));
  list.RemoveAt(three);
  EXPECT_EQ(Walk(list), (std::vector<long>{1, 2, 25, 4}));
  EXPECT_EQ(list.RemoveHead(), V(1));
  EXPECT_EQ(list.RemoveTail(), V(4));
  EXPECT_EQ(list.GetCount(), 2);
  // Indexes count from zero: the list is now 2, 25, so index 1 is the last, and an index equal to
  // the count gives null.
  EXPECT_EQ(list.GetAt(list.FindIndex(1)), V(25));
  EXPECT_EQ(list.FindIndex(2), nullptr);
  list.RemoveAll();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetHeadPosition(), nullptr);
}

TEST(CPtrList, WalkEndsWithNullPosition) {
  CPtrList list;
  list.AddTail(V(7));
  POSITION pos = list.GetHeadPosition();
  EXPECT_EQ(list.GetNext(pos), V(7));
  EXPECT_EQ(pos, nullptr);
}

TEST(Arrays, BoundsAreChecked) {
  CStringArray a;
  a.Add("x");
  a.Add("y");
  EXPECT_STREQ(a.GetAt(1), "y");
  EXPECT_TRUE(a.GetAt(2).IsEmpty());
  // SetAt past the end changes nothing, whereas SetAtGrow(3, 9) below stretches an empty array to
  // 4 elements.
  a.SetAt(5, "ignored");
  EXPECT_EQ(a.GetSize(), 2);
  a.InsertAt(0, "w");
  a.RemoveAt(2);
  EXPECT_STREQ(a.GetAt(0), "w");
  EXPECT_STREQ(a.GetAt(1), "x");
  CDWordArray d;
  d.SetAtGrow(3, 9);
  EXPECT_EQ(d.GetSize(), 4);
  EXPECT_EQ(d.GetAt(3), 9u);
  EXPECT_EQ(d.GetAt(-1), 0u);
}

TEST(CMapStringToOb, LookupReplaceRemoveAndEnumerate) {
  CMapStringToOb map;
  // The map is given addresses of stack objects, which are destroyed before it is, so neither
  // RemoveKey nor its destructor may delete them.
  CPtrArray a, b, c;
  map.SetAt("12", &a);
  map.SetAt("TABLE", &b);
  map["12"] = &c;  // replaces, keeps its place
  map.SetAt("", &a);
  CObject* got = nullptr;
  ASSERT_TRUE(map.Lookup("12", got));
  EXPECT_EQ(got, &c);
  EXPECT_FALSE(map.Lookup("table", got));
  EXPECT_EQ(map.GetCount(), 3);
  EXPECT_TRUE(map.RemoveKey("TABLE"));
  EXPECT_FALSE(map.RemoveKey("TABLE"));
  std::vector<std::string> keys;
  // Enumeration follows insertion order: "12", "TABLE", "" without the removed key.
  for (POSITION pos = map.GetStartPosition(); pos;) {
    CString key;
    CObject* value;
    map.GetNextAssoc(pos, key, value);
    keys.push_back(key.str());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"12", ""}));
}

TEST(CObject, RuntimeClassIsCObjects) {
  CPtrArray a;
  // CPtrArray has no runtime class of its own and reports the one of its base.
  EXPECT_EQ(a.GetRuntimeClass(), RUNTIME_CLASS(CObject));
  EXPECT_TRUE(a.IsKindOf(RUNTIME_CLASS(CObject)));
}
