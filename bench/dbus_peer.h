// The desktop's own bus as a second peer of the end-to-end driver: a signal
// through a private dbus-daemon, the way desktop programs tell one another
// things, measured in the same run as raw NATS and the tools.
//
// The driver starts dbus-daemon with a configuration of its own (a unix
// socket in the driver's temporary directory, no service activation, limits
// raised so a burst of 47 KB signals is not cut off) and kills it by its
// process id at the end. Each receiver is a private connection with a match
// rule on the bench interface and a thread of its own that reads, pops and
// stamps every signal; the sender emits one signal per message, its payload
// a byte array of the message's length, and flushes. libdbus is made
// thread-aware once; every connection is used by one thread only.
//
// Included by broadcast_e2e_bench.cpp only, after its Scenario, Sink, Tally
// and Await.
#pragma once

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace dbuspeer {

constexpr const char* kInterface = "org.tqbsvc.Bench";
constexpr const char* kPath = "/org/tqbsvc/Bench";

// A dbus-daemon of the driver's own, listening on DIR/bus.
class Daemon {
 public:
  bool Start(const std::string& dir) {
    const std::string socket = dir + "/bus";
    const std::string config = dir + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << socket
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "<limit name=\"max_incoming_bytes\">1000000000</limit>"
                             "<limit name=\"max_outgoing_bytes\">1000000000</limit>"
                             "<limit name=\"max_message_size\">100000000</limit>"
                             "<limit name=\"max_replies_per_connection\">50000</limit>"
                             "</busconfig>\n";
    m_pid = ::fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      const std::string arg = "--config-file=" + config;
      ::execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    m_address = "unix:path=" + socket;
    for (int i = 0; i < 200; ++i) {  // up to 2 s for the socket to appear
      if (::access(socket.c_str(), F_OK) == 0) return true;
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~Daemon() { Kill(); }
  void Kill() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  const std::string& Address() const { return m_address; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::string m_address;
};

inline DBusConnection* Open(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (c == nullptr || !dbus_bus_register(c, &err)) {
    std::fprintf(stderr, "dbus: %s\n", err.message ? err.message : "cannot connect");
    dbus_error_free(&err);
    if (c != nullptr) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  return c;
}

inline void Close(DBusConnection* c) {
  if (c == nullptr) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

// One receiving connection on a thread of its own.
class Receiver {
 public:
  Receiver(const std::string& address, const std::string& member, Sink* sink, Tally* tally)
      : m_sink(sink), m_tally(tally) {
    m_conn = Open(address);
    if (m_conn == nullptr) std::exit(1);
    const std::string rule = std::string("type='signal',interface='") + kInterface + "',member='" + member + "'";
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_add_match(m_conn, rule.c_str(), &err);  // blocks for the bus's answer
    if (dbus_error_is_set(&err)) {
      std::fprintf(stderr, "dbus match: %s\n", err.message);
      std::exit(1);
    }
    m_thread = std::thread([this] { Loop(); });
  }
  ~Receiver() {
    m_stop.store(true);
    m_thread.join();
    Close(m_conn);
  }

 private:
  void Loop() {
    while (!m_stop.load()) {
      if (!dbus_connection_read_write(m_conn, 50)) return;  // disconnected
      while (DBusMessage* m = dbus_connection_pop_message(m_conn)) {
        if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL &&
            dbus_message_has_interface(m, kInterface)) {
          DBusMessageIter it, bytes;
          const char* data = nullptr;
          int length = 0;
          if (dbus_message_iter_init(m, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&it, &bytes);
            dbus_message_iter_get_fixed_array(&bytes, &data, &length);
          }
          if (length > 0) {
            m_sink->lastOut.store(NowNs());
            m_tally->Arrived();
          }
        }
        dbus_message_unref(m);
      }
    }
  }

  Sink* m_sink;
  Tally* m_tally;
  DBusConnection* m_conn = nullptr;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// One sender, `receivers` receiving connections, one signal member per row.
class DBusScenario final : public Scenario {
 public:
  DBusScenario(const std::string& address, const std::string& name, int payload, int receivers)
      : m_text(static_cast<std::size_t>(payload), 'x') {
    row.name = name;
    row.payload = payload;
    row.receivers = receivers;
    static int serial = 0;
    m_member = "Msg" + std::to_string(++serial);
    for (int i = 0; i < receivers; ++i) {
      m_sinks.push_back(std::make_unique<Sink>());
      m_receivers.push_back(std::make_unique<Receiver>(address, m_member, m_sinks.back().get(), &m_tally));
    }
    m_conn = Open(address);
    if (m_conn == nullptr) std::exit(1);
  }
  ~DBusScenario() override {
    m_receivers.clear();
    Close(m_conn);
  }

  bool Ping(int) override {
    const int64_t t0 = NowNs();
    Send();
    dbus_connection_flush(m_conn);
    m_expected += m_receivers.size();
    if (!Await(m_tally, m_expected, row)) return false;
    lat.push_back(static_cast<double>(LastOut() - t0) / 1e3);
    return true;
  }

  double Burst(int, int n) override {
    const int64_t start = NowNs();
    for (int i = 0; i < n; ++i) Send();
    dbus_connection_flush(m_conn);
    m_expected += static_cast<uint64_t>(n) * m_receivers.size();
    if (!Await(m_tally, m_expected, row)) return 0;
    return n / (static_cast<double>(LastOut() - start) / 1e9);
  }

  void PrintDetails() const override {}

 private:
  void Send() {
    DBusMessage* m = dbus_message_new_signal(kPath, kInterface, m_member.c_str());
    DBusMessageIter it, bytes;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &bytes);
    const char* data = m_text.data();
    dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(m_text.size()));
    dbus_message_iter_close_container(&it, &bytes);
    dbus_connection_send(m_conn, m, nullptr);
    dbus_message_unref(m);
  }
  int64_t LastOut() const {
    int64_t t = 0;
    for (auto& s : m_sinks) t = std::max(t, s->lastOut.load());
    return t;
  }

  std::string m_text;
  std::string m_member;
  Tally m_tally;
  std::vector<std::unique_ptr<Sink>> m_sinks;
  std::vector<std::unique_ptr<Receiver>> m_receivers;
  DBusConnection* m_conn = nullptr;
  uint64_t m_expected = 0;
};

}  // namespace dbuspeer
}  // namespace
