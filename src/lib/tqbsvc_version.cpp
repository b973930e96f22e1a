// The shared library's own translation unit: everything else comes from the
// layers linked in whole. A host can ask which build it runs against.
#include "platform/export.h"

extern "C" TQB_API const char* tqbsvc_version() { return TQBSVC_VERSION_TEXT; }
