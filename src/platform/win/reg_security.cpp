// Security descriptors exist only so that callers can hand one to
// RegCreateKeyExA; a hive's protection is its file mode.
#include <cstring>

#include "platform/win/registry.h"

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) return FALSE;
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  std::memset(sd, 0, sizeof *sd);
  sd->Revision = static_cast<BYTE>(revision);
  return TRUE;
}
