#include "app/store/formatter.h"

#include <QDateTime>

#include <cmath>

namespace zembo_app {
namespace {

const char* const kUnits[] = {"byte", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
constexpr int kUnitCount = 9;

const char* const kShortMonths[] = {"gen", "feb", "mar", "apr", "mag", "giu",
                                    "lug", "ago", "set", "ott", "nov", "dic"};
const char* const kLongMonths[] = {"gennaio", "febbraio", "marzo",     "aprile",  "maggio",   "giugno",
                                   "luglio",  "agosto",   "settembre", "ottobre", "novembre", "dicembre"};

// value rounded to digits decimals, written with a decimal comma and without zeros at the end.
QString decimal(long double value, int digits) {
  QString s = QString::number(double(value), 'f', digits);
  if (s.contains(QLatin1Char('.'))) {
    while (s.endsWith(QLatin1Char('0'))) s.chop(1);
    if (s.endsWith(QLatin1Char('.'))) s.chop(1);
  }
  s.replace(QLatin1Char('.'), QLatin1Char(','));
  return s;
}

}  // namespace

QString Formatter::bytes(quint64 count) {
  if (count == 0) return QStringLiteral("Zero KB");
  if (count < 1000) return QString::number(count) + QStringLiteral(" byte");
  int unit = 1;
  long double scale = 1000.0L;
  while (unit + 1 < kUnitCount && static_cast<long double>(count) >= scale * 1000.0L) {
    ++unit;
    scale *= 1000.0L;
  }
  for (;;) {
    const int digits = unit == 1 ? 0 : unit == 2 ? 1 : 2;
    const long double factor = std::pow(10.0L, digits);
    const long double rounded = std::round(static_cast<long double>(count) / scale * factor) / factor;
    if (rounded >= 1000.0L && unit + 1 < kUnitCount) {
      ++unit;
      scale *= 1000.0L;
      continue;
    }
    return decimal(rounded, digits) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
  }
}

QString Formatter::bytes(qint64 count) {
  if (count >= 0) return bytes(static_cast<quint64>(count));
  const quint64 magnitude = static_cast<quint64>(-(count + 1)) + 1;
  return QLatin1Char('-') + bytes(magnitude);
}

QString Formatter::abbreviatedDateTime(qint64 seconds, const QTimeZone& zone) {
  const QDateTime t = QDateTime::fromSecsSinceEpoch(seconds, zone);
  const QDate d = t.date();
  return QStringLiteral("%1 %2 %3, %4")
      .arg(d.day())
      .arg(QLatin1String(kShortMonths[d.month() - 1]))
      .arg(d.year())
      .arg(t.time().toString(QStringLiteral("HH:mm")));
}

QString Formatter::longDateTime(qint64 seconds, const QTimeZone& zone) {
  const QDateTime t = QDateTime::fromSecsSinceEpoch(seconds, zone);
  const QDate d = t.date();
  return QStringLiteral("%1 %2 %3 alle ore %4")
      .arg(d.day())
      .arg(QLatin1String(kLongMonths[d.month() - 1]))
      .arg(d.year())
      .arg(t.time().toString(QStringLiteral("HH:mm")));
}

}  // namespace zembo_app
