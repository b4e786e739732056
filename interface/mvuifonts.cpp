#include "interface/mvuifonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace {

// The requested face when it is installed, else the first installed fallback, else the
// platform's own fixed or general font.
QFont FaceOrFallback(const char* face, const char* fallback, QFontDatabase::SystemFont system) {
  const QStringList families = QFontDatabase::families();
  for (const char* name : {face, fallback}) {
    if (families.contains(QString::fromLatin1(name), Qt::CaseInsensitive)) return QFont(QString::fromLatin1(name));
  }
  return QFontDatabase::systemFont(system);
}

}  // namespace

QFont MvConsoleFont() {
  QFont font = FaceOrFallback("Fixedsys", "DejaVu Sans Mono", QFontDatabase::FixedFont);
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPointSize(9);
  font.setBold(false);
  font.setUnderline(false);
  return font;
}

QFont MvPanelFont() {
  QFont font = FaceOrFallback("MS Sans Serif", "DejaVu Sans", QFontDatabase::GeneralFont);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(12);
  return font;
}
