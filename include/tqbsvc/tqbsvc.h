// Everything a host tool needs of the broadcast service: the service object
// and the element records it exchanges.
#pragma once

#include "tqbsvc/broadcast_svc.h"
#include "tqbsvc/elements.h"
