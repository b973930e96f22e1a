// The recording transport: what reached the client, and injected texts.
#include "platform/client/record/record_transport.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/client/test_customer.h"

namespace {

TEST(RecordTransport, RecordsEveryCallInOrderWithTextAndKind) {
  ASSERT_EQ(TQbClientUseTransport("record"), 1);
  // The record outlives single clients, so calls left by earlier ones are dropped first.
  TQbRecordClear();
  TestCustomer customer;
  {
    // The inner scope destroys the client before the calls are read, which is what adds the final
    // "shutdown" entry.
    CTQbClient client(&customer, 53927);
    CString uuid("6B29FC40-CA47-1067-B31D-00DD010662DA"), app("editor"), target(""), repos("r"),
        server("0,0");
    // Ten bytes with a NUL in the middle and 0xff at the end: a text cut at the NUL would come
    // back as "head".
    const std::string binary("head\0tail\xff", 10);
    CString text{std::string_view(binary)};
    client.Attach(uuid, app);
    client.AddTarget(target);
    client.SetRepos(repos);
    client.SelectServer(server);
    client.SetState(0);
    client.Notify(text, 1);
    client.NotifyAll(text, 0);
    client.DelTarget(target);
  }
  TQbClientUseTransport(nullptr);
  struct Want {
    const char* call;
    std::string text;
    // The port for "construct" and the kind for the two notify calls; the other entries expect 0.
    int number;
  };
  const std::string binary("head\0tail\xff", 10);
  const Want want[] = {{"construct", "", 53927}, {"attach", "6B29FC40-CA47-1067-B31D-00DD010662DA", 0},
                       {"addTarget", "", 0},      {"setRepos", "r", 0},
                       {"selectServer", "0,0", 0}, {"setState", "", 0},
                       {"notify", binary, 1},      {"notifyAll", binary, 0},
                       {"delTarget", "", 0},      {"shutdown", "", 0}};
  auto calls = TQbRecordCallsOf(&customer);
  // Must hold before the loop, which indexes want by the number of recorded calls.
  ASSERT_EQ(calls.size(), std::size(want));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].call, want[i].call);
    EXPECT_EQ(calls[i].text, want[i].text);
    EXPECT_EQ(calls[i].number, want[i].number);
  }
  // Attach takes two strings: the UUID is in text, the application name in text2.
  EXPECT_EQ(calls[1].text2, "editor");
}

TEST(RecordTransport, InjectedTextReachesOnlyThatCustomerWithItsKind) {
  ASSERT_EQ(TQbClientUseTransport("record"), 1);
  TestCustomer a, b;
  // Held by pointer so that it can be destroyed while cb lives on.
  auto ca = std::make_unique<CTQbClient>(&a, 1);
  CTQbClient cb(&b, 1);
  // Both clients already exist and keep the recording transport; the deliveries below still work
  // after this reset.
  TQbClientUseTransport(nullptr);
  EXPECT_EQ(TQbRecordDeliver(&a, CString("hello"), 1), 1);
  EXPECT_EQ(a.Texts(), std::vector<std::string>{"hello"});
  EXPECT_EQ(a.Kinds(), std::vector<int>{1});
  EXPECT_TRUE(b.Texts().empty());
  ca.reset();
  // With its client gone the customer is no longer reachable: the result is 0 and its texts stay
  // at one.
  EXPECT_EQ(TQbRecordDeliver(&a, CString("late")), 0);
  EXPECT_EQ(a.Texts().size(), 1u);
}

}  // namespace
