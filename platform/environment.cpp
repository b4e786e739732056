/*
 * Parses the variable with strtol and falls back to the default when characters are left over, as
 * in "80x", or the number is out of range.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace mvplat {

uint16_t PortFromEnvironment(const char* variable, uint16_t defaultPort) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return defaultPort;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return defaultPort;
  return static_cast<uint16_t>(port);
}

}  // namespace mvplat
