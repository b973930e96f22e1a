// Durable delivery through a partition: three hosts (network namespaces of
// the test's own, netns_hosts.h), a nats-server cluster member with
// JetStream on each, the repository's stream led by member b, and b cut
// off from a and c with nftables for a while, its tools still connected to
// it. Senders on a and on b pace texts to all and to the receivers by name
// before, during and after the cut; every receiver, on a, b and c, gets
// each sender's texts once and in the order sent.
//
// TQB_PARTITION_CUT_S sets how long the cut lasts (10 s by default); the
// figures of each run are printed.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/local_notifier.h"
#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats/nats_subjects.h"
#include "platform/client/nats_tool.h"
#include "platform/client/netns_hosts.h"
#include "platform/diag/diagnostics.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// All seven tools are made for this one repository, and the name of the stream whose leader is
// moved is worked out from it.
const char* const kRepo = "6b29fc40-ca47-1067-b31d-00dd010662da";
constexpr int kClientPort = 4222, kRoutePort = 6222;
// Indexed by host number. The same text is the member's server_name, names its config, store and
// log, and is what Leader() is compared with, so kNames[1] must stay the member on host 1, the one
// cut off.
const char* const kNames[] = {"ma", "mb", "mc"};

std::string ServerText(int host) { return tqbtest::HostAddress(host) + "," + std::to_string(kClientPort); }

// A plain connection from the hub to one member, for the JetStream API.
class Api {
 public:
  explicit Api(int host) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    const std::string url = "nats://" + tqbtest::HostAddress(host) + ":" + std::to_string(kClientPort);
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetTimeout(opts, 5000);
    // The status is not looked at: a failed connect leaves m_nc null and Request then answers "".
    // A caller waiting for a member to come up makes a new Api for each try.
    natsConnection_Connect(&m_nc, opts);
    natsOptions_Destroy(opts);
  }
  ~Api() {
    if (m_nc != nullptr) natsConnection_Destroy(m_nc);
  }
  // Gives "" alike for no connection, an error and no reply within 3 s; callers take it as "not
  // yet" and ask again. The data belongs to the message, so it is copied out before the message is
  // destroyed.
  std::string Request(const std::string& subject) {
    if (m_nc == nullptr) return "";
    natsMsg* reply = nullptr;
    if (natsConnection_RequestString(&reply, m_nc, subject.c_str(), "", 3000) != NATS_OK) return "";
    std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return text;
  }
  // The stream's leader by server name, "" when not known.
  std::string Leader(const std::string& stream) {
    // A plain text search, not a JSON parse: from "leader":"mb" it returns mb. The key must appear
    // exactly so, with no space after the colon; a reply without it gives "".
    const std::string info = Request("$JS.API.STREAM.INFO." + stream);
    const std::string key = "\"leader\":\"";
    const auto at = info.find(key);
    if (at == std::string::npos) return "";
    const auto end = info.find('"', at + key.size());
    return info.substr(at + key.size(), end - at - key.size());
  }

 private:
  natsConnection* m_nc = nullptr;
};

struct Tally {
  int lost = 0, duplicated = 0, outOfOrder = 0;
  std::string lostNumbers;  // the first few
};

// What one receiver got of one sender's count texts "s:n".
Tally Count(const std::vector<std::string>& texts, const std::string& sender, int count) {
  // Keeps the order of arrival, which the check against the highest number below depends on.
  std::vector<int> seen;
  const std::string prefix = sender + ":";
  for (const std::string& t : texts)
    if (t.compare(0, prefix.size(), prefix) == 0) seen.push_back(std::stoi(t.substr(prefix.size())));
  Tally tally;
  std::vector<int> times(static_cast<std::size_t>(count), 0);
  int highest = -1;
  for (int n : seen) {
    if (n < 0 || n >= count) continue;
    // Arrivals 0 2 1 2 count as one out of order (1 after 2) and one duplicate (the second 2,
    // which is not below the highest). A late repeat can count as both: in 0 1 2 1 the last 1
    // does.
    if (++times[static_cast<std::size_t>(n)] > 1) ++tally.duplicated;
    if (n < highest) ++tally.outOfOrder;
    highest = std::max(highest, n);
  }
  // Every missing number is counted, but only the first ten are listed.
  for (int n = 0; n < count; ++n)
    if (times[static_cast<std::size_t>(n)] == 0 && ++tally.lost <= 10) tally.lostNumbers += " " + std::to_string(n);
  return tally;
}

TEST(NatsPartition, ToolsOnACutOffMemberThatLedTheStreamGetEveryTextOnceAndInOrder) {
  // Outside the hosts' network the test hands its own full name to the helper and returns, so
  // nothing below runs in that call. The string has to change with the test's name.
  if (!tqbtest::InHostsNetwork()) {
    tqbtest::RunInHostsNetwork("NatsPartition.ToolsOnACutOffMemberThatLedTheStreamGetEveryTextOnceAndInOrder");
    return;
  }
  const char* cutText = std::getenv("TQB_PARTITION_CUT_S");
  // Text that is not a number, zero and negative values all become a cut of 1 s.
  const int cutSeconds = cutText != nullptr ? std::max(1, std::atoi(cutText)) : 10;
  ::setenv("TQB_BROADCAST_DURABLE", "1", 1);
  // Started before any tool exists, so that the counts taken from the records at the end cover the
  // whole run.
  DiagStartCapture();
  DiagClearRecords();
  char tmpl[] = "/tmp/tqb-partition-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Runs on every way out, a failed ASSERT included. It is declared before hosts and so destroyed
  // after it: the stores and logs are still there while hosts is torn down. The error_code keeps a
  // failed removal from throwing out of the destructor.
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeDir{dir};

  tqbtest::Hosts hosts;
  ASSERT_TRUE(hosts.Make(3)) << hosts.Error();
  const std::string binary = tqbnotifier::NatsServerBinary();
  ASSERT_FALSE(binary.empty());
  for (int i = 0; i < 3; ++i) {
    std::string routes;
    for (int j = 0; j < 3; ++j)
      if (j != i)
        routes += (routes.empty() ? "" : ", ") + std::string("nats-route://") + tqbtest::HostAddress(j) + ":" +
                  std::to_string(kRoutePort);
    const std::string conf = dir + "/" + kNames[i] + ".conf";
    // The stream is a temporary, closed at the end of this statement, so the config is fully
    // written before the server is started on it.
    std::ofstream(conf) << "server_name: " << kNames[i] << "\n"
                        << "listen: " << tqbtest::HostAddress(i) << ":" << kClientPort << "\n"
                        << "jetstream { store_dir: \"" << dir << "/" << kNames[i] << "\" }\n"
                        << "cluster { name: part, listen: " << tqbtest::HostAddress(i) << ":" << kRoutePort
                        << ", routes: [" << routes << "] }\n";
    ASSERT_GT(hosts.Spawn(i, {binary, "-c", conf}, dir + "/" + kNames[i] + ".log"), 0);
  }
  // Up to 200 tries per member with 100 ms between them. An answer from the JetStream API is
  // awaited, not just an open port, because the tools made next need the stream.
  for (int i = 0; i < 3; ++i) {
    bool up = false;
    for (int t = 0; t < 200 && !up; ++t) {
      up = Api(i).Request("$JS.API.INFO").find("\"memory\"") != std::string::npos;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "member " << kNames[i] << " has no JetStream";
  }

  // Receivers on every member, senders on a (host 0) and b (host 1).
  const std::vector<std::pair<std::string, int>> receiverPlaces = {{"ra1", 0}, {"ra2", 0}, {"rb1", 1}, {"rb2", 1},
                                                                   {"rc1", 2}};
  std::vector<std::unique_ptr<NatsTool>> receivers;
  for (const auto& [name, host] : receiverPlaces)
    receivers.push_back(std::make_unique<NatsTool>(name, kRepo, ServerText(host)));
  const std::vector<std::pair<std::string, int>> senderPlaces = {{"sa", 0}, {"sb", 1}};
  std::vector<std::unique_ptr<NatsTool>> senders;
  for (const auto& [name, host] : senderPlaces) {
    senders.push_back(std::make_unique<NatsTool>(name, kRepo, ServerText(host)));
    // Every sender targets all five receivers, so a text sent by name is due at each of them, just
    // as a text to all is.
    for (const auto& r : receiverPlaces) senders.back()->Target(r.first);
  }
  // Everyone is ready before the first text goes out; the tallies expect each receiver to have
  // every number from 0.
  for (auto& t : receivers) ASSERT_TRUE(t->Ready(60000));
  for (auto& t : senders) ASSERT_TRUE(t->Ready(60000));

  // The stream's leader onto b.
  const std::string stream = TQbDurableStreamName(TQbNatsReposToken(kRepo));
  std::string leader;
  {
    Api api(0);
    // The step-down request names no successor, so it is repeated, up to 30 times, until the
    // election falls on b. After each one, up to 100 looks wait for a different leader; an empty
    // name means none is known yet and does not count as a change.
    for (int attempt = 0; attempt < 30; ++attempt) {
      leader = api.Leader(stream);
      if (leader == kNames[1]) break;
      api.Request("$JS.API.STREAM.LEADER.STEPDOWN." + stream);
      for (int t = 0; t < 100; ++t) {
        const std::string now = api.Leader(stream);
        if (!now.empty() && now != leader) break;
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  ASSERT_EQ(leader, kNames[1]) << "the stream's leader could not be moved to b";

  // Paced senders; b is cut off from a and c a third of the way through, for
  // cutSeconds.
  constexpr auto kPace = 20ms;
  // With the default cut of 10 s this is (10000 + 6000) / 20 = 800 texts per sender, 16 s of
  // sending. The cut starts once the first sender has sent a quarter, 200 texts or about 4 s in,
  // which leaves about 2 s of sending after it.
  const int perSender = static_cast<int>((cutSeconds * 1000 + 6000) / kPace.count());
  std::atomic<int> progress{0};
  std::vector<std::thread> threads;
  for (std::size_t s = 0; s < senders.size(); ++s)
    threads.emplace_back([&, s] {
      auto next = Clock::now();
      for (int n = 0; n < perSender; ++n) {
        const std::string text = senderPlaces[s].first + ":" + std::to_string(n);
        // Even numbers go to all, odd ones by name, so neighbouring texts take different routes
        // and the order is checked across both. Each receiver is still due every number.
        if (n % 2 == 0) {
          senders[s]->All(text, 0);
        } else {
          senders[s]->ToTargets(text, 1);
        }
        if (s == 0) progress = n + 1;
        // Steps along a fixed timetable, so a send that takes long is caught up afterwards and
        // does not stretch the run.
        next += kPace;
        std::this_thread::sleep_until(next);
      }
    });
  while (progress.load() < perSender / 4) std::this_thread::sleep_for(5ms);
  const std::string others = "{ " + tqbtest::HostAddress(0) + ", " + tqbtest::HostAddress(2) + " }";
  // Run on b's host, dropping packets from and to the other two in both directions. Traffic
  // between b and its own tools matches neither rule, so they stay connected. Everything sits in
  // one table, so deleting that table ends the cut.
  const bool cut = hosts.Run(1, "nft add table inet cut && nft add chain inet cut in { type filter hook input priority 0 \\; } && "
                                "nft add chain inet cut out { type filter hook output priority 0 \\; } && "
                                "nft add rule inet cut in ip saddr " + others + " drop && "
                                "nft add rule inet cut out ip daddr " + others + " drop");
  const auto cutAt = Clock::now();
  // EXPECT, not ASSERT: returning here would destroy threads not yet joined, which ends the whole
  // process.
  EXPECT_TRUE(cut) << hosts.Error();
  std::this_thread::sleep_until(cutAt + std::chrono::seconds(cutSeconds));
  EXPECT_TRUE(hosts.Run(1, "nft delete table inet cut")) << hosts.Error();
  for (auto& t : threads) t.join();
  for (auto& t : senders) EXPECT_TRUE(t->Ready(120000)) << "a sender's texts were not all taken";

  const std::size_t expected = senders.size() * static_cast<std::size_t>(perSender);
  // The result is not checked; whatever is missing after 90 s shows up as lost in the tallies. By
  // default 2 x 800 = 1600 texts are awaited per receiver.
  for (auto& t : receivers) t->customer.WaitFor(expected, 90s);
  // Anything more (a text twice) would come right behind.
  std::this_thread::sleep_for(1s);
  Tally total;
  std::printf("partition: leader %s cut off for %d s, %d texts per sender\n", leader.c_str(), cutSeconds, perSender);
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    const auto texts = receivers[r]->customer.Texts();
    for (const auto& [sender, host] : senderPlaces) {
      const Tally t = Count(texts, sender, perSender);
      std::printf("  %s from %s: lost %d, duplicated %d, out of order %d%s%s\n", receiverPlaces[r].first.c_str(),
                  sender.c_str(), t.lost, t.duplicated, t.outOfOrder, t.lost > 0 ? "; lost:" : "",
                  t.lostNumbers.c_str());
      total.lost += t.lost;
      total.duplicated += t.duplicated;
      total.outOfOrder += t.outOfOrder;
    }
  }
  int readAgain = 0, wentOn = 0;
  // Matches the wording of the client's diagnostics, so a reworded message silently brings these
  // figures to 0. They are only printed; no expectation rests on them.
  for (const DiagRecord& r : DiagRecords()) {
    if (r.text.find("no longer holds what this tool read") != std::string::npos ||
        r.text.find("did not come; reading the stream again") != std::string::npos)
      ++readAgain;
    if (r.text.find("is not in the stream after") != std::string::npos) ++wentOn;
  }
  std::printf("partition total: lost %d, duplicated %d, out of order %d; the stream read again %d times, a text "
              "given up %d times\n",
              total.lost, total.duplicated, total.outOfOrder, readAgain, wentOn);
  std::fflush(stdout);
  EXPECT_EQ(total.lost, 0);
  EXPECT_EQ(total.duplicated, 0);
  EXPECT_EQ(total.outOfOrder, 0);
  // What the tools said, for a run that went wrong.
  if (total.lost + total.duplicated + total.outOfOrder > 0) {
    // Groups equal records, so a message repeated many times prints once with its count.
    std::map<std::string, int> said;
    for (const DiagRecord& r : DiagRecords())
      if (r.text.find("tqb client") != std::string::npos) ++said[r.text];
    for (const auto& [text, n] : said) std::printf("%5d x %s", n, text.c_str());
  }
  DiagStopCapture();
  // Clears the receivers before the senders; left to the end of the scope, the senders would go
  // first. Both go while hosts still exists.
  receivers.clear();
  senders.clear();
}

}  // namespace
