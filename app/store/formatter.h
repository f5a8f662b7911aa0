// Byte counts and dates as the application shows them: Italian, the way the desktop's file managers
// write sizes (decimal units, comma as decimal separator).
#pragma once

#include <QString>
#include <QTimeZone>

#include <cstdint>

namespace zembo_app {

class Formatter {
 public:
  static QString bytes(quint64 count);
  // "Zero KB" for 0; "1 byte" … "999 byte"; then KB with no decimals, MB with one, GB and above with
  // two, dropping zeros at the end of the decimals ("1 KB", "1,5 MB", "5,5 TB", "2,25 GB"). Units step
  // by 1000; a value that rounds to 1000 of a unit is written in the next unit ("1 MB", not
  // "1000 KB"). Units go up to YB.
  static QString bytes(qint64 count);  // a negative count is written as "-" and the size of its magnitude

  static QString abbreviatedDateTime(qint64 secondsSince1970, const QTimeZone& zone = QTimeZone::systemTimeZone());
  // The abbreviated date and the short time: "14 dic 2026, 20:44". Month names are the Italian
  // abbreviations (gen feb mar apr mag giu lug ago set ott nov dic).

  static QString longDateTime(qint64 secondsSince1970, const QTimeZone& zone = QTimeZone::systemTimeZone());
  // The long date and the short time: "14 dicembre 2026 alle ore 20:44".
};

}  // namespace zembo_app
