// CTQbClient over its process table: copies, the last copy, state 3.
#include "platform/client/tqbclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/client/record/record_transport.h"
#include "platform/client/transport.h"
#include "platform/client/test_customer.h"

namespace {

// Each test starts on the recording transport with an empty record. TearDown withdraws that
// choice, so it does not carry over into other tests.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TQbClientUseTransport("record"), 1);
    TQbRecordClear();
  }
  void TearDown() override { TQbClientUseTransport(nullptr); }

  // Calls are looked up by customer pointer, so clients that must be counted apart need different
  // customers.
  static int Count(const CTQbClientCustomer* c, const std::string& call) {
    auto calls = TQbRecordCallsOf(c);
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const TQbRecordedCall& r) { return r.call == call; }));
  }
};

// Two live clients exist at first: one shared by original and copy, one held by assigned alone.
// The assignment ends the second and makes three holders of the first, so two resets leave it
// running and the third shuts it down.
TEST_F(ClientTest, CopiesShareOneLiveClientReleasedByTheLast) {
  TestCustomer customer, other;
  auto original = std::make_unique<CTQbClient>(&customer, 4711);
  auto copy = std::make_unique<CTQbClient>(*original);
  auto assigned = std::make_unique<CTQbClient>(&other, 1);
  *assigned = *copy;  // drops the live client it had: its last copy
  EXPECT_EQ(Count(&other, "shutdown"), 1);

  CString target("beta");
  assigned->AddTarget(target);  // reaches the shared client, with its customer
  EXPECT_EQ(Count(&customer, "addTarget"), 1);

  original.reset();
  copy.reset();
  EXPECT_EQ(Count(&customer, "shutdown"), 0);
  // Delivery returns 1 while the customer's client is live; after the last reset the same call
  // returns 0 and the text does not arrive.
  EXPECT_EQ(TQbRecordDeliver(&customer, CString("still here")), 1);
  EXPECT_EQ(customer.Texts(), std::vector<std::string>{"still here"});

  CTQbClient& same = *assigned;
  *assigned = same;  // self-assignment keeps it
  EXPECT_EQ(Count(&customer, "shutdown"), 0);
  assigned.reset();
  EXPECT_EQ(Count(&customer, "shutdown"), 1);
  EXPECT_EQ(TQbRecordDeliver(&customer, CString("gone")), 0);
  EXPECT_EQ(customer.Texts().size(), 1u);
}

// The state belongs to the shared client, while m_nState is each object's own copy of it,
// refreshed when a call is made through that object. Reading the member alone can therefore give
// an old value.
TEST_F(ClientTest, StateIsSharedAndEachMemberCatchesUpAtItsNextCall) {
  TestCustomer customer;
  CTQbClient a(&customer, 1);
  EXPECT_EQ(a.m_nState, 1);  // not active until told so
  CTQbClient b(a);
  a.SetState(0);
  EXPECT_EQ(a.m_nState, 0);
  EXPECT_EQ(b.m_nState, 1);  // b's own member, not yet caught up
  CString name("x");
  b.DelTarget(name);
  EXPECT_EQ(b.m_nState, 0);
  b.SetState(7);
  EXPECT_EQ(b.m_nState, 7);
  EXPECT_EQ(TQbClientFlush(a, 10), 1);  // any call catches up
  EXPECT_EQ(a.m_nState, 7);
}

TEST_F(ClientTest, ClientWithoutTransportIsInStateThreeAndIgnoresCalls) {
  for (const char* name : {"bogus", ""}) {
    SCOPED_TRACE(name);
    // A refused name returns 0 but does not leave the earlier "record" choice in force: the client
    // built next is in state 3, and the record is still empty at the end.
    EXPECT_EQ(TQbClientUseTransport(name), 0);
    TestCustomer customer;
    CTQbClient client(&customer, 53927);
    EXPECT_EQ(client.m_nState, 3);
    CString uuid("u"), app("a"), text("t");
    client.Attach(uuid, app);
    client.SetState(0);
    // State 3 holds against SetState, and a copy takes it over.
    EXPECT_EQ(client.m_nState, 3);
    client.NotifyAll(text, 0);
    EXPECT_EQ(TQbClientFlush(client, 10), 0);
    CTQbClient copy(client);
    EXPECT_EQ(copy.m_nState, 3);
  }
  EXPECT_TRUE(TQbRecordCalls().empty());
}

TEST_F(ClientTest, FactoryReturningNothingGivesStateThree) {
  TQbClientSetTransportFactory([](CTQbClientCustomer*, int) { return std::unique_ptr<TQbTransport>(); });
  TestCustomer customer;
  CTQbClient client(&customer, 1);
  // The factory is cleared before the checks. The first client keeps state 3, fixed when it was
  // built, while the next one gets a working transport and state 1.
  TQbClientSetTransportFactory({});
  EXPECT_EQ(client.m_nState, 3);
  CTQbClient next(&customer, 1);
  EXPECT_EQ(next.m_nState, 1);
}

}  // namespace
