#include "broadcast/svc_access.h"

CTQbSvcCtxt* TQbSvcContextOf(CTQbBroadcastSvc& service) { return service.m_pCtxt; }

CTQbClient* TQbSvcClientOf(CTQbBroadcastSvc& service) {
  CTQbSvcCtxt* context = TQbSvcContextOf(service);
  return context ? context->m_client : nullptr;
}
