// The exchange object's layer includes its public header by this name.
#pragma once

#include "tqbsvc/clipboard.h"
