// The C interface: what it refuses and why, the fields of an element on their
// way through a real broadcast, and messages from `tqb send` in another
// process received through the descriptor.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "capi/capi_fixture.h"

namespace {

using tqbtest::Brief;
using tqbtest::Collector;

// A tool opened on the test's thread, closed at the end.
class CApiTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tqb_open("capi_tool", nullptr, &svc_), TQB_OK) << tqb_errmsg(nullptr);
    ASSERT_EQ(tqb_set_receive_callback(svc_, Collector::OnMessage, &got_), TQB_OK);
  }
  void TearDown() override { EXPECT_EQ(tqb_close(svc_), TQB_OK); }

  // A server and a repository naming it, and the tool bound there (a tool
  // broadcasts only once it is bound).
  void Bind() {
    std::string why;
    ASSERT_TRUE(env_.Start(&why)) << why;
    ASSERT_EQ(tqb_bind(svc_, env_.Repo().c_str(), "7", "1", "3", 1), TQB_OK) << tqb_errmsg(svc_);
    EXPECT_STREQ(tqb_last_bind_error(svc_), "") << "the repository names its server";
  }

  tqb_service* svc_ = nullptr;
  Collector got_;
  tqbtest::ServerAndRepository env_;
};

tqb_element Element(const char* id, const char* type, int op) {
  tqb_element e;
  tqb_element_init(&e);
  std::snprintf(e.element_id, sizeof e.element_id, "%s", id);
  std::snprintf(e.type_id, sizeof e.type_id, "%s", type);
  e.op_type = op;
  return e;
}

TEST(CApiOpen, RefusesNullArgumentsWithAReason) {
  tqb_service* svc = reinterpret_cast<tqb_service*>(1);
  EXPECT_EQ(tqb_open(nullptr, nullptr, &svc), TQB_MISUSE);
  EXPECT_EQ(svc, nullptr);
  EXPECT_NE(std::string(tqb_errmsg(nullptr)).find("app_name"), std::string::npos);
  EXPECT_EQ(tqb_open("x", nullptr, nullptr), TQB_MISUSE);
  EXPECT_EQ(tqb_close(nullptr), TQB_OK);
}

TEST(CApiOpen, KeepsAGivenApplicationUuid) {
  const char* uuid = "6f1c2a4e-0b9d-4c3e-8a7f-1d2e3f405162";
  tqb_service* svc = nullptr;
  ASSERT_EQ(tqb_open("fixed", uuid, &svc), TQB_OK);
  EXPECT_STREQ(tqb_app_uuid(svc), uuid);
  EXPECT_EQ(tqb_close(svc), TQB_OK);
  // Not a UUID: a fresh one.
  ASSERT_EQ(tqb_open("fresh", "not-a-uuid", &svc), TQB_OK);
  EXPECT_EQ(std::strlen(tqb_app_uuid(svc)), 36u);
  EXPECT_STRNE(tqb_app_uuid(svc), "not-a-uuid");
  EXPECT_EQ(tqb_close(svc), TQB_OK);
}

TEST_F(CApiTest, EveryCallFromAnotherThreadIsAMisuseAndDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  tqb_element e = Element("1", "2", 1);
  int results[8];
  std::thread other([&] {
    results[0] = tqb_add_target(svc_, "x");
    results[1] = tqb_add_log_entry(svc_, &e);
    results[2] = tqb_broadcast_log(svc_, 1);
    results[3] = tqb_dispatch(svc_);
    results[4] = tqb_close(svc_);  // must not close it
    results[5] = tqb_fd(svc_);
    results[6] = tqb_get_state(svc_);
    results[7] = std::strcmp(tqb_app_uuid(svc_), "");
  });
  other.join();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i], TQB_MISUSE) << i;
  EXPECT_EQ(results[5], -1);
  EXPECT_EQ(results[6], -1);
  EXPECT_EQ(results[7], 0);
  // Still open, and nothing was added to its change log: a broadcast to
  // every tool reaches this tool with its one element.
  tqb_element mine = Element("3", "4", 2);
  ASSERT_EQ(tqb_add_log_entry(svc_, &mine), TQB_OK);
  ASSERT_EQ(tqb_broadcast_log(svc_, 1), TQB_OK);
  ASSERT_EQ(got_.messages.size(), 1u);
  ASSERT_EQ(got_.messages[0].elements.size(), 1u);
  EXPECT_EQ(Brief(got_.messages[0].elements[0]), "3:4:2");
}

TEST_F(CApiTest, RefusesBadInputWithTheFieldAndReason) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  tqbtest::TempDir dir;
  // A repository without a UUID item: an empty SQLite file.
  const std::string empty = dir.File("empty.db");
  std::fclose(std::fopen(empty.c_str(), "w"));
  const std::string missing = dir.File("missing.db");
  tqb_element badNumber = Element("12x", "2", 1);
  tqb_element exponent = Element("1", "2", 1);
  std::snprintf(exponent.extra_number2, sizeof exponent.extra_number2, "1e5");
  tqb_element badOp = Element("1", "2", 100);
  tqb_element notSelect = Element("1", "2", 1);
  tqb_element tooWide = Element("1", "2", 1);
  std::snprintf(tooWide.second_id, sizeof tooWide.second_id, "-%s", std::string(38, '9').c_str());
  int count = -1;
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
    const char* reason;
  } cases[] = {
      {"missing repository",
       [&] { return tqb_bind(svc_, missing.c_str(), nullptr, nullptr, nullptr, 1); }, TQB_ERROR,
       "cannot open the repository"},
      {"no UUID item", [&] { return tqb_bind(svc_, empty.c_str(), nullptr, nullptr, nullptr, 1); },
       TQB_ERROR, "UUID cannot be read from dx$info"},
      {"password in a URI",
       [&] {
         return tqb_bind(svc_, "postgresql://alice:Pw-s3cret-1@127.0.0.1:1/repo", nullptr,
                         nullptr, nullptr, 1);
       },
       TQB_ERROR, "postgresql://alice:***@127.0.0.1:1/repo"},
      {"password as a key",
       [&] {
         return tqb_bind(svc_, "host=127.0.0.1 port=1 password='Pw-s3cret-1' dbname=repo", nullptr,
                         nullptr, nullptr, 1);
       },
       TQB_ERROR, "password='***'"},
      {"container version", [&] { return tqb_bind(svc_, empty.c_str(), "7", "v1", nullptr, 1); },
       TQB_RANGE, "container_version"},
      {"element id", [&] { return tqb_add_log_entry(svc_, &badNumber); }, TQB_RANGE,
       "element_id: \"12x\""},
      {"exponent", [&] { return tqb_add_log_entry(svc_, &exponent); }, TQB_RANGE, "extra_number2"},
      {"op type", [&] { return tqb_add_log_entry(svc_, &badOp); }, TQB_RANGE, "outside 0..99"},
      {"wider than a message field", [&] { return tqb_add_log_entry(svc_, &tooWide); }, TQB_RANGE,
       "second_id: \"-999"},
      {"selection entry", [&] { return tqb_add_select_entry(svc_, &notSelect); }, TQB_RANGE,
       "op_type 4"},
      {"work area", [&] { return tqb_set_log_workarea(svc_, "--1"); }, TQB_RANGE, "id: "},
      {"no saved list", [&] { return tqb_load_targets(svc_, "nothing_saved", &count); }, TQB_ERROR,
       "BROADCAST_nothing_saved"},
      {"null target", [&] { return tqb_add_target(svc_, nullptr); }, TQB_MISUSE, "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_NE(std::string(tqb_errmsg(svc_)).find(c.reason), std::string::npos) << tqb_errmsg(svc_);
    EXPECT_EQ(std::string(tqb_errmsg(svc_)).find("s3cret"), std::string::npos) << tqb_errmsg(svc_);
  }
  EXPECT_EQ(count, 0);
  EXPECT_NE(std::string(tqb_last_bind_error(svc_)).find("UUID"), std::string::npos)
      << "the service's own reason for the failed binding";
  // A call that succeeds clears the reason.
  EXPECT_EQ(tqb_add_target(svc_, "x"), TQB_OK);
  EXPECT_STREQ(tqb_errmsg(svc_), "");
  // None of the refused entries reached the lists: each broadcast carries
  // only the one good entry added last.
  tqb_element good = Element("3", "4", 2);
  tqb_element goodSelect = Element("5", "6", TQB_OP_SELECT);
  ASSERT_EQ(tqb_add_log_entry(svc_, &good), TQB_OK);
  ASSERT_EQ(tqb_add_select_entry(svc_, &goodSelect), TQB_OK);
  ASSERT_EQ(tqb_broadcast_log(svc_, 1), TQB_OK);
  ASSERT_EQ(tqb_broadcast_select_list(svc_, 1), TQB_OK);
  ASSERT_EQ(got_.messages.size(), 2u);
  ASSERT_EQ(got_.messages[0].elements.size(), 1u);
  EXPECT_EQ(Brief(got_.messages[0].elements[0]), "3:4:2");
  ASSERT_EQ(got_.messages[1].elements.size(), 1u);
  EXPECT_EQ(Brief(got_.messages[1].elements[0]), "5:6:4");
}

// Inside a callback the service is in the middle of a delivery: closing it or
// handling more messages there is refused, and the service goes on working.
TEST_F(CApiTest, ACallbackCannotCloseOrPumpItsService) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  struct Probe {
    int calls = 0;
    int close = -1, dispatch = -1, wait = -1, pump = -1, add = -1;
    std::string why;
  } probe;
  ASSERT_EQ(tqb_set_receive_callback(
                svc_,
                [](void* user, tqb_service* svc) {
                  auto* p = static_cast<Probe*>(user);
                  ++p->calls;
                  p->close = tqb_close(svc);
                  p->why = tqb_errmsg(svc);
                  p->dispatch = tqb_dispatch(svc);
                  p->wait = tqb_wait(svc, 0);
                  p->pump = tqb_queue_pump();
                  p->add = tqb_add_target(svc, "allowed");
                },
                &probe),
            TQB_OK);
  tqb_element e = Element("1", "2", 1);
  ASSERT_EQ(tqb_add_log_entry(svc_, &e), TQB_OK);
  ASSERT_EQ(tqb_broadcast_log(svc_, 1), TQB_OK);
  ASSERT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.close, TQB_MISUSE);
  EXPECT_NE(probe.why.find("inside a receive callback"), std::string::npos) << probe.why;
  EXPECT_EQ(probe.dispatch, TQB_MISUSE);
  EXPECT_EQ(probe.wait, TQB_MISUSE);
  EXPECT_EQ(probe.pump, TQB_MISUSE);
  EXPECT_EQ(probe.add, TQB_OK);
  // Still open and working once the callback has returned.
  ASSERT_EQ(tqb_add_log_entry(svc_, &e), TQB_OK);
  ASSERT_EQ(tqb_broadcast_log(svc_, 1), TQB_OK);
  EXPECT_EQ(probe.calls, 2);
  EXPECT_EQ(tqb_dispatch(svc_), TQB_OK);
}

// A callback that answers each of its own messages with another broadcast:
// it used to run inside the broadcast it made, until the stack ran out a few
// thousand messages in. Each message now reaches it once, in order, from the
// outermost call, and it never runs inside itself.
TEST_F(CApiTest, ACallbackBroadcastingAgainRunsOncePerMessageInOrder) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  struct Answerer {
    int depth = 0, deepest = 0, failed = 0;
    std::vector<long> seen;
  } answerer;
  ASSERT_EQ(tqb_set_receive_callback(
                svc_,
                [](void* user, tqb_service* svc) {
                  auto* a = static_cast<Answerer*>(user);
                  a->deepest = std::max(a->deepest, ++a->depth);
                  void* pos = tqb_first_element(svc);
                  tqb_element e;
                  if (tqb_next_element(svc, &pos, &e) == TQB_OK) {
                    const long id = std::stol(e.element_id);
                    a->seen.push_back(id);
                    tqb_element next = Element(std::to_string(id + 1).c_str(), "2", 1);
                    if (id < 10000 && (tqb_add_log_entry(svc, &next) != TQB_OK ||
                                       tqb_broadcast_log(svc, 1) != TQB_OK))
                      ++a->failed;
                    // What the callback reads is still its own message after
                    // the broadcast it made.
                    void* again = tqb_first_element(svc);
                    if (tqb_next_element(svc, &again, &e) != TQB_OK || std::stol(e.element_id) != id)
                      ++a->failed;
                  }
                  --a->depth;
                },
                &answerer),
            TQB_OK);
  tqb_element first = Element("1", "2", 1);
  ASSERT_EQ(tqb_add_log_entry(svc_, &first), TQB_OK);
  ASSERT_EQ(tqb_broadcast_log(svc_, 1), TQB_OK);
  EXPECT_EQ(answerer.deepest, 1);
  EXPECT_EQ(answerer.failed, 0);
  std::vector<long> all;
  for (long id = 1; id <= 10000; ++id) all.push_back(id);
  EXPECT_EQ(answerer.seen, all);
}

// Every field of an element, NULLs and extremes included, comes back as it
// went in, through the message writer and reader, on a broadcast to every
// tool (which reaches this tool first, inside the call).
TEST_F(CApiTest, AllFieldsOfAnElementSurviveABroadcast) {
  ASSERT_NO_FATAL_FAILURE(Bind());

  tqb_element full;
  tqb_element_init(&full);
  const std::string digits38(38, '9');
  std::snprintf(full.element_id, sizeof full.element_id, "%s", digits38.c_str());
  // The widest negative number a message field holds: 37 digits.
  std::snprintf(full.second_id, sizeof full.second_id, "-%s", digits38.substr(1).c_str());
  std::snprintf(full.aux_number, sizeof full.aux_number, "0.5");
  std::snprintf(full.type_id, sizeof full.type_id, "4294967295");
  std::memset(full.type_name, 'T', 240);
  full.type_name[240] = '\0';
  std::snprintf(full.extra_number1, sizeof full.extra_number1, "0");
  full.op_type = 99;
  tqb_element sparse = Element("1", "", 0);  // NULL type id, every optional NULL
  ASSERT_EQ(tqb_add_log_entry(svc_, &full), TQB_OK) << tqb_errmsg(svc_);
  ASSERT_EQ(tqb_add_log_entry(svc_, &sparse), TQB_OK);
  ASSERT_EQ(tqb_broadcast_log(svc_, 1), TQB_OK);

  ASSERT_EQ(got_.messages.size(), 1u) << "the tool's own window is reached inside the call";
  const tqbtest::Received& m = got_.messages[0];
  EXPECT_TRUE(m.srcIsMe);
  EXPECT_EQ(m.containerId, "7");
  EXPECT_EQ(m.containerVersion, "1");
  EXPECT_EQ(m.workareaId, "3");
  ASSERT_EQ(m.elements.size(), 2u);
  const tqb_element& a = m.elements[0];
  EXPECT_STREQ(a.element_id, full.element_id);
  EXPECT_STREQ(a.second_id, full.second_id);
  EXPECT_STREQ(a.aux_number, "0.5");
  EXPECT_STREQ(a.type_id, "4294967295");
  EXPECT_STREQ(a.type_name, full.type_name);
  EXPECT_STREQ(a.extra_number1, "0");
  EXPECT_STREQ(a.extra_number2, "");
  EXPECT_EQ(a.op_type, 99);
  const tqb_element& b = m.elements[1];
  EXPECT_STREQ(b.element_id, "1");
  for (const char* f :
       {b.second_id, b.aux_number, b.type_id, b.type_name, b.extra_number1, b.extra_number2})
    EXPECT_STREQ(f, "");

  // At the end the walk says so and leaves the element alone.
  void* pos = nullptr;
  tqb_element untouched = Element("42", "43", 5);
  EXPECT_EQ(tqb_next_element(svc_, &pos, &untouched), TQB_DONE);
  EXPECT_STREQ(untouched.element_id, "42");
  // The broadcast emptied the change log: another one has nothing to send.
  ASSERT_EQ(tqb_broadcast_log(svc_, 1), TQB_OK);
  EXPECT_EQ(got_.messages.size(), 1u);
}

// What `tqb send` in another process broadcasts reaches this tool through its
// descriptor: to every tool, to this tool as a target, a selection list; a
// message to another target does not.
TEST_F(CApiTest, ReceivesBroadcastsOfAnotherProcessThroughTheDescriptor) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_EQ(tqb_flush(svc_, 10000), TQB_OK) << tqb_errmsg(svc_);
  const int fd = tqb_fd(svc_);
  ASSERT_GE(fd, 0);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // empty: nothing arrives
  } cases[] = {
      {"to every tool",
       {"--name", "modeler", "--container", "8,2", "5:7", "6:7:2"},
       {"5:7:1", "6:7:2"}},
      {"to this tool", {"--name", "modeler", "--to=capi_tool", "9:3:0"}, {"9:3:0"}},
      {"a selection list", {"--name", "browser", "--select", "--to=capi_tool", "11:3"}, {"11:3:4"}},
      {"to another tool", {"--name", "modeler", "--to=viewer", "12:3"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    got_.messages.clear();
    tqbtest::ToolProcess send;
    ASSERT_TRUE(env_.StartSend(send, c.args));
    // Poll the descriptor as a host's own loop would, and dispatch when it
    // is readable, until tqb send has left and a moment more has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool exited = false;
    auto quietUntil = deadline;
    while (std::chrono::steady_clock::now() < std::min(deadline, quietUntil)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        ASSERT_EQ(tqb_dispatch(svc_), TQB_OK);
      }
      if (!exited && send.Wait(0) != -2) {
        exited = true;
        ASSERT_EQ(send.Wait(0), 0) << send.Stderr();
        quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      }
      if (!c.expected.empty() && !got_.messages.empty()) break;
    }
    if (c.expected.empty()) {
      EXPECT_TRUE(exited);
      EXPECT_TRUE(got_.messages.empty());
      continue;
    }
    ASSERT_EQ(got_.messages.size(), 1u);
    EXPECT_FALSE(got_.messages[0].srcIsMe);
    std::vector<std::string> brief;
    for (const tqb_element& e : got_.messages[0].elements) brief.push_back(Brief(e));
    EXPECT_EQ(brief, c.expected);
    send.Wait(10000);
  }
}

}  // namespace
