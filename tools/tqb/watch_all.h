// tqb watch --all: every message of a repository, whoever it is for, as
// dbus-monitor shows a bus.
//
// A tool's own client subscribes to what reaches that tool only (messages to
// every tool and to its own name). The monitor is a connection of its own to
// the same notification server, with the same credentials, subscribed to
// every subject of the repository (tqb.<repository>.>): messages to all and
// to each name, in the order the server hands them over. A message sent in
// parts is shown once, whole; a durable publish that went out twice (its
// acknowledgement was late) is shown once, by its message id. The monitor
// only reads: it sends nothing and takes no message away from any tool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class TqbRepositoryMonitor {
 public:
  // Called on a libnats thread for each whole message: its kind (0 change
  // log, 1 selection list, else the kind's number), the name it went to
  // (none for a message to every tool), and its bytes.
  using Handler = std::function<void(int kind, const std::optional<std::string>& to, std::string text)>;

  TqbRepositoryMonitor();
  ~TqbRepositoryMonitor();  // Stop()
  TqbRepositoryMonitor(const TqbRepositoryMonitor&) = delete;
  TqbRepositoryMonitor& operator=(const TqbRepositoryMonitor&) = delete;

  // Connects to server ("host,port" as a binding selects it; "0,0" the
  // desktop-local notifier at localPort) and subscribes to every subject of
  // the repository reposUuid; returns once the server has confirmed the
  // subscription. "" on success, else why not.
  std::string Start(const std::string& server, int localPort, const std::string& reposUuid, Handler handler);
  // Ends the subscription and the connection; no handler runs after it.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
