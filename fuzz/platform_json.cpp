// The desktop platform's JSON reader and writer: whatever it reads, the text it writes back reads
// again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  if (JsonValue::TryParseUtf8(text, value)) {
    const std::string written = value.StringifyUtf8();
    JsonValue again;
    if (!JsonValue::TryParseUtf8(written, again) || again.StringifyUtf8() != written) std::abort();
  }
  JsonObject object;
  if (JsonObject::TryParse(to_wide(text), object)) (void)object.Stringify();
  JsonArray array;
  if (JsonArray::TryParseUtf8(text, array)) (void)array.StringifyUtf8();
  return 0;
}
