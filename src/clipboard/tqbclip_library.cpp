// libtqbclip.so is the exchange layer linked in whole; this file gives the
// shared library a source of its own, so that nothing else has to.
#include "clipboard/exchange.h"
