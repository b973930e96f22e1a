// The shared library's own translation unit: everything else comes from the
// layers linked in whole. A host can ask which build it runs against.
#include "tqbsvc/version.h"

extern "C" const char* tqbsvc_version(void) { return TQBSVC_VERSION_STRING; }
