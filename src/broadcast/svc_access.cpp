/*
 * Reaches through a service to its private context, handling the mirror's null context before
 * reading anything from it.
 */
#include "broadcast/svc_access.h"

CTQbSvcCtxt* TQbSvcContextOf(CTQbBroadcastSvc& service) { return service.m_pCtxt; }

CTQbClient* TQbSvcClientOf(CTQbBroadcastSvc& service) {
  CTQbSvcCtxt* context = TQbSvcContextOf(service);
  return context ? context->m_client : nullptr;
}

// The context owns the returned text: copy it before binding again or destroying the service.
const char* TQbLastBindError(CTQbBroadcastSvc& service) {
  CTQbSvcCtxt* context = TQbSvcContextOf(service);
  return context != nullptr ? context->BindError() : "an outgoing mirror cannot be bound";
}
