// What the service context calls of the presence beside the service
// (svc_presence.cpp; the host's calls are in tqbsvc/broadcast_svc.h).
#pragma once

class CTQbSvcCtxt;

// Ends the watch of ctxt's service, if any: no callback of it is made after
// this returns. Called on the service's thread, while its client lives.
void TQbSvcPresenceForget(const CTQbSvcCtxt* ctxt);
