#pragma once
// The two faces the window asks for, with the nearest installed face where they are missing.
#include <QFont>

// Console panels: "Fixedsys" at 9 points, else a fixed-pitch face (DejaVu Sans Mono).
QFont MvConsoleFont();
// Scan control panel: "MS Sans Serif" with a character height of 12 pixels, else DejaVu Sans.
QFont MvPanelFont();
