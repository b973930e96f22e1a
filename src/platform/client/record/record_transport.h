// The recording transport, for tests: with TQB_TRANSPORT=record (or
// TQbClientUseTransport("record")) every client records the calls that reach
// it, and a test hands a client a received text itself.
//
// Contract:
//  - Every call of a live client is recorded, in order, with the client's
//    customer: "construct" (number: the port), "attach" (text: the
//    application UUID text, text2: the name), "addTarget", "delTarget",
//    "setRepos", "selectServer" (text: the argument), "setState" (number),
//    "notify", "notifyAll" (text: the message, number: the kind), and
//    "shutdown" when the last copy goes. Nothing is sent anywhere.
//  - TQbRecordDeliver calls OnReceive of every live recording client of that
//    customer, on the calling thread, whatever the client's state; it
//    returns how many were called. After the client's shutdown it calls
//    nothing.
#pragma once

#include <string>
#include <vector>

#include "platform/afx/cstring.h"
#include "platform/client/tqbclient.h"

struct TQbRecordedCall {
  const CTQbClientCustomer* customer;
  std::string call;
  std::string text;
  std::string text2;
  int number;
};

std::vector<TQbRecordedCall> TQbRecordCalls();
std::vector<TQbRecordedCall> TQbRecordCallsOf(const CTQbClientCustomer* customer);
void TQbRecordClear();
int TQbRecordDeliver(const CTQbClientCustomer* customer, const CString& text, int kind = -1);
