#pragma once
// Diagnostic channel for the services' start and halt lines. Nothing in the system reads it;
// by default the lines go to stderr. Tests may install a hook to capture them.
namespace mvplat {

using DebugOutputHook = void (*)(const char* text);

void DebugOutput(const char* text);
// Replaces the destination (nullptr restores stderr). Returns the previous hook.
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);

}  // namespace mvplat
