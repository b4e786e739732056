#pragma once
// Settings the operator gives through environment variables.
#include <cstdint>

namespace mvplat {

// The port in the environment variable: a decimal number 1..65535 and nothing else. defaultPort
// when the variable is unset, empty or anything else.
uint16_t PortFromEnvironment(const char* variable, uint16_t defaultPort);

}  // namespace mvplat
