// Feeds the reader of presence announcements (TQbPresenceDecode), whose
// bytes any key holder of a repository can publish on its presence
// subjects. The input is the announcement itself, copied into a block of
// exactly its length.
//
// Properties: a text that reads as an announcement is one the writer could
// have made: written again and read back, every field comes back the same;
// nothing read from outside is ever taken for this process's own tool; and
// a read never depends on bytes past the length given.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/client/nats/nats_presence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> exact(data, data + size);
  const auto tool = TQbPresenceDecode(exact.data(), exact.size());
  if (!tool) return 0;
  FUZZ_CHECK(!tool->self, "an announcement from outside read as the process's own tool");
  FUZZ_CHECK(size <= kTQbPresenceMaxText, "read %zu bytes, more than an announcement has", size);
  const std::string again = TQbPresenceEncode(*tool);
  const auto back = TQbPresenceDecode(again.data(), again.size());
  FUZZ_CHECK(back.has_value(), "what was read does not read back once written");
  FUZZ_CHECK(back->id == tool->id && back->name == tool->name && back->appUuid == tool->appUuid &&
                 back->host == tool->host && back->user == tool->user && back->pid == tool->pid &&
                 back->sinceMs == tool->sinceMs && back->durable == tool->durable,
             "a field changed on the way back");
  return 0;
}
