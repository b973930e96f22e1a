/*
 * Finds a message by binary search in a constant table, which therefore has to stay sorted by
 * number.
 */
#include "platform/nls/message_catalogue.h"

#include <algorithm>
#include <iterator>

namespace {

struct Message {
  int number;
  const char* text;
};

// Sorted by number.
constexpr Message kCatalogue[] = {
    {3003,
     "No notification server is named for this repository, so broadcasts reach only the tools on "
     "this computer."},
};

}  // namespace

int TQnLocateMessage(int number, CString& text) {
  auto it = std::lower_bound(std::begin(kCatalogue), std::end(kCatalogue), number,
                             [](const Message& m, int n) { return m.number < n; });
  // lower_bound stops at the first number not below the wanted one: 3002 lands on 3003 and is
  // refused here.
  if (it == std::end(kCatalogue) || it->number != number) return 0;
  text = it->text;
  return 1;
}
