/*
 * Passes text to the hook in an atomic pointer, loaded once so that test and call see the same
 * one, or to stderr.
 */
#include "platform/debug_output.h"

#include <atomic>
#include <cstdio>

namespace mvplat {
namespace {
std::atomic<DebugOutputHook> g_hook{nullptr};
}

void DebugOutput(const char* text) {
  if (DebugOutputHook hook = g_hook.load()) {
    hook(text);
    return;
  }
  std::fputs(text, stderr);
}

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) { return g_hook.exchange(hook); }

}  // namespace mvplat
