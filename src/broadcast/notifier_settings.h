// What the service reads for its client about the notifier: the
// credentials, TLS files and further servers, and whether tools deliver
// durably, from the environment and the product settings.
//
// The client library below knows nothing of the settings; the service reads
// them here and hands the client plain values (notifier_credentials.h),
// before each SelectServer, so a changed setting or variable applies at the
// next selection.
//
// Sources, each item on its own: an environment variable wins over the
// setting of the same item; settings are read per-user first, then
// machine-wide, under "MAVLET61" (where "BroadcastLocalPort" lives too).
// The table of items is in platform/client/nats/nats_auth.h. The three ways
// to authenticate (credentials file, NKey seed file, user with password
// file) are taken from the environment as a whole when any of their
// variables is set, and from the settings otherwise, so a variable never
// combines with a left-over setting of another way.
//
// Contract callers rely on:
//  - TQbSvcReadNotifierCredentials never fails; what it read is checked by
//    the client when it connects.
//  - TQbSvcReadDurableSetting: the DWORD setting "BroadcastDurable" is 1
//    (the client lets TQB_BROADCAST_DURABLE win over it).
#pragma once

#include "platform/client/notifier_credentials.h"

TQbNotifierCredentials TQbSvcReadNotifierCredentials();

bool TQbSvcReadDurableSetting();
