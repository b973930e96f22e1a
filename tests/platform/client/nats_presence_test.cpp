// Presence over NATS: announcements read back only whole and well formed,
// and clients of one repository that list one another, hear one another
// come and go, and never hear another repository's.
#include "platform/client/nats/nats_presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/client/test_customer.h"
#include "platform/client/tqbclient.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;

// Checks presence at two levels: the text form of one announcement, and live clients on a real
// NATS server. The text tests push a sample through the encoder and decoder, then feed the decoder
// cuts and malformed lines. The live tests build clients whose presence listener notes each
// arrival and departure under a lock, while the test thread waits for the event it needs before
// reading a list. That wait matters, because announcements arrive asynchronously and a list read
// earlier could miss a tool.
TQbPresentTool Sample() {
  TQbPresentTool tool;
  tool.id = "0123456789abcdef";
  // The explicit length 13 keeps the NUL and what follows it; without it the string would end
  // after "mo". The dot, star and angle bracket have meaning in NATS subjects, the newline and
  // equals sign in the announcement's own lines.
  tool.name = std::string("mo\0d.e*l>\n=er", 13);
  tool.appUuid = "6B29FC40-CA47-1067-B31D-00DD010662DA";
  tool.host = "host-1.example";
  tool.user = "an\nuser";
  tool.pid = 4242;
  tool.sinceMs = 1700000000123;
  tool.durable = true;
  return tool;
}

TEST(PresenceText, RoundTripsAnyNameAndRejectsEveryCut) {
  const TQbPresentTool tool = Sample();
  const std::string text = TQbPresenceEncode(tool);
  auto back = TQbPresenceDecode(text.data(), text.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, tool.id);
  EXPECT_EQ(back->name, tool.name);
  EXPECT_EQ(back->appUuid, tool.appUuid);
  EXPECT_EQ(back->host, tool.host);
  EXPECT_EQ(back->user, tool.user);
  EXPECT_EQ(back->pid, tool.pid);
  EXPECT_EQ(back->sinceMs, tool.sinceMs);
  EXPECT_TRUE(back->durable);
  EXPECT_FALSE(back->self);  // never taken from the wire
  // Each cut is a copy exactly its length, so that ASan sees an over-read.
  for (std::size_t n = 0; n < text.size(); ++n) {
    std::vector<char> cut(text.begin(), text.begin() + static_cast<long>(n));
    auto read = TQbPresenceDecode(cut.data(), cut.size());
    // A cut at a line's end still lacking no required field is whole.
    if (read) {
      // A shorter text may decode when only optional lines are gone, but never when a line is cut
      // in its middle, where a shortened value could pass for a real one.
      EXPECT_EQ(text[n - 1], '\n') << n;
    }
  }
}

TEST(PresenceText, RefusesWhatIsNotAnAnnouncement) {
  // The magic line "tqbp1\n" is 6 characters, so substr(6) leaves only the fields. Most other
  // cases spoil one thing in a minimal announcement, in which name=61 is the hex form of "a".
  const std::string good = TQbPresenceEncode(Sample());
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"no magic", good.substr(6)},
      {"other magic", "tqbp2\n" + good.substr(6)},
      {"id with upper case", "tqbp1\nid=ABC\nname=61\npid=1\nsince=1\n"},
      {"id too long", "tqbp1\nid=" + std::string(33, 'a') + "\nname=61\npid=1\nsince=1\n"},
      {"name not hex", "tqbp1\nid=ab\nname=zz\npid=1\nsince=1\n"},
      {"name odd hex", "tqbp1\nid=ab\nname=616\npid=1\nsince=1\n"},
      {"pid negative", "tqbp1\nid=ab\nname=61\npid=-1\nsince=1\n"},
      {"pid too long", "tqbp1\nid=ab\nname=61\npid=1234567890123456789\nsince=1\n"},
      {"durable other", "tqbp1\nid=ab\nname=61\npid=1\nsince=1\ndurable=yes\n"},
      {"app with a dot", "tqbp1\nid=ab\nname=61\napp=a.b\npid=1\nsince=1\n"},
      {"app with a space", "tqbp1\nid=ab\nname=61\napp=a b\npid=1\nsince=1\n"},
      {"no name", "tqbp1\nid=ab\npid=1\nsince=1\n"},
      {"line without =", "tqbp1\nid=ab\nname=61\npid=1\nsince=1\nhello\n"},
      {"no final newline", "tqbp1\nid=ab\nname=61\npid=1\nsince=1"},
      {"too long", "tqbp1\nid=ab\nname=" + std::string(kTQbPresenceMaxText, '6') + "\npid=1\nsince=1\n"},
  };
  for (const Case& c : cases) EXPECT_FALSE(TQbPresenceDecode(c.text.data(), c.text.size())) << c.what;
  // Without its last line this is the minimal text the cases above vary, so its acceptance also
  // shows that id, name, pid and since suffice and that those refusals come from the spoiled part.
  const std::string extra = "tqbp1\nid=ab\nname=61\npid=1\nsince=1\nlater=whatever\n";
  EXPECT_TRUE(TQbPresenceDecode(extra.data(), extra.size())) << "an unknown key is passed over";
  EXPECT_FALSE(TQbPresenceDecode(nullptr, 0));
}

// What a listener heard, for waiting on it.
struct Heard {
  // Guards events, which the listener appends to while the test thread reads.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> events;  // name, came
  void Note(const TQbPresentTool& tool, bool came) {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(tool.name, came);
    cv.notify_all();
  }
  // Searches everything heard so far and removes nothing, so an event that came before the call
  // counts at once, and a second wait for the same pair succeeds immediately. Returns false when
  // the cap runs out.
  bool WaitFor(const std::string& name, bool came, std::chrono::milliseconds cap = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, cap, [&] {
      for (const auto& e : events)
        if (e.first == name && e.second == came) return true;
      return false;
    });
  }
};

struct Tool {
  Tool(const std::string& name, const char* repos, const std::string& server) {
    client = std::make_unique<CTQbClient>(&customer, 53927);
    CString uuid("6b29fc40-ca47-1067-b31d-00dd010662da"), app{std::string_view(name)}, r(repos),
        s{std::string_view(server)};
    client->Attach(uuid, app);
    client->SetRepos(r);
    client->SelectServer(s);
    client->SetState(0);
    presence = TQbClientPresence(*client);
    // The listener captures this, so a Tool has to stay at its address; its mutex member already
    // rules out copying and moving. A null presence is left for the test to assert on.
    if (presence) presence->SetListener([this](const TQbPresentTool& t, bool came) { heard.Note(t, came); });
  }
  // Marks the client's own entry with a star, as in "checker*", and keeps the order of List().
  // Needs a non-null presence.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& t : presence->List()) names.push_back(t.name + (t.self ? "*" : ""));
    return names;
  }
  // What the listener writes to outlives the client.
  Heard heard;
  // Declared before the client, which is given its address: members are destroyed in reverse
  // order, so the client goes first.
  TestCustomer customer;
  std::unique_ptr<CTQbClient> client;
  std::shared_ptr<TQbNatsPresence> presence;
};

constexpr const char* kRepoA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kRepoB = "99999999-2222-3333-4444-555555555555";

TEST(NatsPresence, ToolsListOneAnotherAndHearOneGo) {
  // Declared before the tools so that it outlives them and their goodbyes still find a server.
  tqbtest::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  Tool modeler("modeler", kRepoA, server.ServerText());
  Tool viewer("viewer", kRepoA, server.ServerText());
  Tool other("stranger", kRepoB, server.ServerText());
  ASSERT_TRUE(modeler.presence && viewer.presence && other.presence);
  ASSERT_TRUE(modeler.heard.WaitFor("viewer", true));
  ASSERT_TRUE(viewer.heard.WaitFor("modeler", true));
  {
    // Lives only in this block; its destruction at the closing brace is the departure the others
    // must hear.
    Tool checker("checker", kRepoA, server.ServerText());
    ASSERT_TRUE(modeler.heard.WaitFor("checker", true));
    ASSERT_TRUE(viewer.heard.WaitFor("checker", true));
    ASSERT_TRUE(checker.heard.WaitFor("viewer", true));
    ASSERT_TRUE(checker.heard.WaitFor("modeler", true));
    EXPECT_EQ(checker.Names(), (std::vector<std::string>{"checker*", "modeler", "viewer"}));
    auto listed = viewer.presence->List();
    ASSERT_EQ(listed.size(), 3u);
    // The own entry comes first and the others follow by name, so viewer sees itself at 0, checker
    // at 1 and modeler at 2.
    EXPECT_EQ(listed[1].name, "checker");
    EXPECT_EQ(listed[1].appUuid, "6b29fc40-ca47-1067-b31d-00dd010662da");
    // All the tools run inside the test process, so they share its pid.
    EXPECT_EQ(listed[1].pid, static_cast<long long>(getpid()));
    EXPECT_GT(listed[1].sinceMs, 0);
    EXPECT_FALSE(listed[1].host.empty());
  }
  // Its goodbye, long before any lapse would tell.
  ASSERT_TRUE(modeler.heard.WaitFor("checker", false, 5s));
  ASSERT_TRUE(viewer.heard.WaitFor("checker", false, 5s));
  EXPECT_EQ(viewer.Names(), (std::vector<std::string>{"viewer*", "modeler"}));
  // Another repository on the same server hears none of it.
  EXPECT_EQ(other.Names(), (std::vector<std::string>{"stranger*"}));
  {
    std::lock_guard<std::mutex> lock(other.heard.mutex);
    // Empty also means that a tool's own arrival is not reported to its listener.
    EXPECT_TRUE(other.heard.events.empty());
  }
}

TEST(NatsPresence, ToolBoundElsewhereGoesFromTheFirstRepository) {
  tqbtest::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  Tool stay("stay", kRepoA, server.ServerText());
  Tool mover("mover", kRepoA, server.ServerText());
  ASSERT_TRUE(stay.heard.WaitFor("mover", true));
  // The mover must first know of stay, or there would be no departure for it to hear after the
  // switch.
  ASSERT_TRUE(mover.heard.WaitFor("stay", true));
  CString b(kRepoB);
  // Rebinds a connected client without selecting the server again. Both sides then report a
  // departure, although neither tool has stopped.
  mover.client->SetRepos(b);
  ASSERT_TRUE(stay.heard.WaitFor("mover", false, 5s));
  ASSERT_TRUE(mover.heard.WaitFor("stay", false, 5s)) << "what it knew of the first one goes";
  EXPECT_EQ(mover.Names(), (std::vector<std::string>{"mover*"}));
}

}  // namespace
