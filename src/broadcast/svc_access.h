// Internal access to a service's context, for the library's own tools and
// tests (tqb watch and send wait on the client; a benchmark reads what the
// window received). Not part of the exported interface.
#pragma once

#include "broadcast/svc_context.h"
#include "tqbsvc/broadcast_svc.h"

// The context of a read-write service; null for an outgoing mirror.
CTQbSvcCtxt* TQbSvcContextOf(CTQbBroadcastSvc& service);

// The service's broadcast client; null for a mirror.
CTQbClient* TQbSvcClientOf(CTQbBroadcastSvc& service);
