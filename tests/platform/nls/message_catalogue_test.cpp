/*
 * Checks that looking up message 3003 fills the text and returns nonzero, while numbers without a
 * message, even neighbours 3002 and 3004, return 0.
 */
#include "platform/nls/message_catalogue.h"

#include <gtest/gtest.h>

TEST(MessageCatalogue, HeldMessageFillsText) {
  CString text("previous");
  EXPECT_NE(TQnLocateMessage(3003, text), 0);
  EXPECT_NE(text.Find("notification server"), -1);
  EXPECT_NE(text.Find("this computer"), -1);
}

TEST(MessageCatalogue, UnknownNumbersLeaveTextAlone) {
  for (int number : {0, -1, 3002, 3004, 1, 99999}) {
    CString text("previous");
    EXPECT_EQ(TQnLocateMessage(number, text), 0) << number;
    EXPECT_EQ(text, CString("previous")) << number;
  }
}
