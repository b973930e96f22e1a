// Whether a notifier's options leave it open to whoever reaches it.
//
// Why: a notifier without --shared admits anyone (no authentication at
// all), and one with --shared but without TLS carries every broadcast and
// every key holder's signed answer to the server's challenge in clear, for
// a relay on the way to read, change or pass on. Both are fine on loopback,
// where only this machine reaches the port, and nowhere else. So they do
// not start on any other address unless the administrator says --insecure
// (for a try-out on a trusted network), and then say so.
//
// Contract callers rely on:
//  - NotifierExposure returns "" when the notifier may start, else the
//    sentence refusing it (what is exposed, and what to give instead);
//    *warnings gets what starts but is worth saying (everything refused,
//    when insecure is set; a cluster whose members admit anyone).
//  - Only literal loopback addresses (127.0.0.0/8, ::1) and "localhost"
//    count as loopback: a host name is taken for the network it may be on.
#pragma once

#include <string>
#include <vector>

struct NotifierExposureOptions {
  std::string listenHost;  // "" or 127.0.0.1 for the default
  bool tls = false;        // --tls-cert and --tls-key
  bool clientCerts = false;  // --tls-ca: clients must show a certificate
  bool shared = false;     // --shared
  bool cluster = false;    // --cluster
  bool insecure = false;   // --insecure
};

std::string NotifierExposure(const NotifierExposureOptions& o, std::vector<std::string>* warnings);

// Whether host (an address or name, IPv6 with or without brackets) is this
// machine's loopback only.
bool NotifierIsLoopback(const std::string& host);
