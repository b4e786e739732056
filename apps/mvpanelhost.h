#pragma once
// What the host needs from the window: the console panel of a given number (0..5).
// The window registers its panel host with MvServiceHost::SetPanelHost; with none registered
// the services get no console window and print nowhere.
#include "platform/console_window.h"

constexpr int kConsolePanelCount = 6;

class MvConsolePanelHost {
 public:
  virtual ~MvConsolePanelHost() = default;
  // The handle of console panel n, or null when there is no such panel.
  virtual ConsoleWindowHandle ConsolePanel(int n) = 0;
};
