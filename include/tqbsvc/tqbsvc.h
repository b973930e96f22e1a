// Everything a host tool needs of the broadcast service: the service object,
// the element records it exchanges, the connections it binds through, the
// windows and message loop that receive broadcasts, and the version.
#pragma once

#include "platform/repos/dxconnection.h"
#include "platform/repos/sqlconnection.h"
#include "platform/vci/vci.h"
#include "platform/win/wnd.h"
#include "platform/win/wnd_afx.h"
#include "tqbsvc/broadcast_svc.h"
#include "tqbsvc/elements.h"
#include "tqbsvc/version.h"
