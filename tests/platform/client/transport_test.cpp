// The delivery gate and the choice of transport.
#include "platform/client/transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/client/record/record_transport.h"
#include "platform/client/test_customer.h"

namespace {

// Both threads pass the gate 200 times and keep the highest number seen inside. Were two let in
// together, now would reach 2 and maxInside with it.
TEST(DeliveryGate, SerialisedGateRunsOneDeliveryAtATimeButAllowsReentry) {
  TQbDeliveryGate gate(true);
  std::atomic<int> inside{0}, maxInside{0};
  auto body = [&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(gate.Enter());
      int now = ++inside;
      int seen = maxInside.load();
      // A failed exchange reloads seen, so the loop ends once the stored maximum is at least now.
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
      }
      ASSERT_TRUE(gate.Enter());  // re-entry on the same thread does not wait
      gate.Leave();
      --inside;
      gate.Leave();
    }
  };
  std::thread t1(body), t2(body);
  t1.join();
  t2.join();
  EXPECT_EQ(maxInside.load(), 1);
}

// This gate is built with false, not serialised. After Close, both Enter and Deliver return false,
// and the customer still holds just "a".
TEST(DeliveryGate, CloseStopsNewDeliveriesAndDoesNotWaitForItsOwnThread) {
  TQbDeliveryGate gate(false);
  TestCustomer customer;
  EXPECT_TRUE(gate.Deliver(&customer, CString("a"), 0));
  ASSERT_TRUE(gate.Enter());
  EXPECT_TRUE(gate.OnDeliveryThread());
  gate.Close();  // this thread is delivering: returns at once
  gate.Leave();
  EXPECT_FALSE(gate.Enter());
  EXPECT_FALSE(gate.Deliver(&customer, CString("b"), 0));
  EXPECT_EQ(customer.Texts(), std::vector<std::string>{"a"});
}

TEST(DeliveryGate, LeavesTheGateWhenOnReceiveThrows) {
  TQbDeliveryGate gate(true);
  TestCustomer customer;
  customer.SetHook([](CString&) { throw std::runtime_error("host failure"); });
  EXPECT_THROW(gate.Deliver(&customer, CString("a"), 0), std::runtime_error);
  // The kind is back to -1, its value outside a delivery, although the exception cut OnReceive
  // short.
  EXPECT_EQ(TQbClientCurrentKind(), -1);
  std::thread other([&] { gate.Close(); });  // would hang if the gate were still held
  other.join();
}

// The variable is consulted as clients are made, so changing it between scopes changes the next
// client's transport.
TEST(TransportChoice, EnvironmentNamesTheTransportUnlessOverridden) {
  TQbClientUseTransport(nullptr);
  TestCustomer customer;
  ::setenv("TQB_TRANSPORT", "record", 1);
  TQbRecordClear();
  {
    CTQbClient c(&customer, 1);
    EXPECT_EQ(c.m_nState, 1);
  }
  // State 1 alone would not prove the choice, since "inproc" gives it too; the recorded calls do.
  EXPECT_FALSE(TQbRecordCallsOf(&customer).empty());
  ::setenv("TQB_TRANSPORT", "carrier-pigeon", 1);
  {
    CTQbClient c(&customer, 1);
    EXPECT_EQ(c.m_nState, 3);
  }
  ASSERT_EQ(TQbClientUseTransport("inproc"), 1);  // the setter wins over the variable
  {
    CTQbClient c(&customer, 1);
    EXPECT_EQ(c.m_nState, 1);
  }
  TQbClientUseTransport(nullptr);
  ::unsetenv("TQB_TRANSPORT");
}

}  // namespace
