#include "app/brand/zembo.h"

#include "app/brand/font_size.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QStringList>

#include <cstdlib>
#include <optional>
#include <vector>

namespace ZemboBrand {
namespace {

Q_LOGGING_CATEGORY(lcBrandFonts, "zembo.brand.fonts")

// One static face of a brand family, as Qt registered it. The faces of one design come out under
// several family names ("Outfit Thin", "Outfit", "Outfit ExtraBold", ...), so each weight keeps the
// family and weight that Qt reports for exactly that file.
struct Face {
  int cssWeight;     // the weight the file was made for, 100..900
  QString family;    // the family name Qt registered for the file
  int qtWeight;      // the weight Qt reports for that face
};

struct BrandFamily {
  QString name;            // the family as the design names it (fallback request)
  std::vector<Face> faces; // ascending cssWeight; empty when nothing loaded
};

struct Registry {
  BrandFamily display;
  BrandFamily ui;
  bool complete = false;
};

QString resourcePath(const char* package, int weight) {
  return QStringLiteral(":/zembo/fonts/%1/files/%1-latin-%2-normal.woff").arg(QLatin1String(package)).arg(weight);
}

// Registers one file; returns the face or std::nullopt with a warning.
std::optional<Face> addFace(const char* package, int cssWeight) {
  const QString path = resourcePath(package, cssWeight);
  const int id = QFontDatabase::addApplicationFont(path);
  if (id < 0) {
    qCWarning(lcBrandFonts, "cannot load the brand font %s", qUtf8Printable(path));
    return std::nullopt;
  }
  // A file holds one face; when Qt files it under a family that already has faces (the regular and
  // the bold file share "Outfit"), the face is the style whose weight is nearest to the file's own.
  std::optional<Face> best;
  for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
    for (const QString& style : QFontDatabase::styles(family)) {
      if (QFontDatabase::italic(family, style)) continue;
      const int weight = QFontDatabase::weight(family, style);
      if (!best || std::abs(weight - cssWeight) < std::abs(best->qtWeight - cssWeight)) {
        best = Face{cssWeight, family, weight};
      }
    }
  }
  if (!best) qCWarning(lcBrandFonts, "the brand font %s registered no face", qUtf8Printable(path));
  return best;
}

QString familyText(std::string_view name) {
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

BrandFamily loadFamily(std::string_view name, const char* package, std::initializer_list<int> weights,
                       bool& complete) {
  BrandFamily family{familyText(name), {}};
  for (int weight : weights) {
    if (auto face = addFace(package, weight)) {
      family.faces.push_back(*face);
    } else {
      complete = false;
    }
  }
  return family;
}

Registry& registry() {
  // Without an application object Qt has no font database to register with: hand out fonts that
  // name the families (so the request is still right), and load for real once there is one.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    static Registry names = [] {
      qCWarning(lcBrandFonts, "brand fonts asked for before the application object exists");
      Registry r;
      r.display.name = familyText(kDisplayFamily);
      r.ui.name = familyText(kUiFamily);
      return r;
    }();
    return names;
  }
  static Registry reg = [] {
    Registry r;
    r.complete = true;
    r.display = loadFamily(kDisplayFamily, "bricolage-grotesque", {200, 300, 400, 500, 600, 700, 800}, r.complete);
    r.ui = loadFamily(kUiFamily, "outfit", {100, 200, 300, 400, 500, 600, 700, 800, 900}, r.complete);
    return r;
  }();
  return reg;
}

// Logical pixels to the point size Qt scales back to the same pixels on the primary screen (Qt's
// QFont takes fractional sizes only in points).

QFont makeFont(const BrandFamily& family, qreal size, QFont::Weight weight) {
  QFont font;
  const Face* pick = nullptr;
  for (const Face& face : family.faces) {
    const int distance = std::abs(face.cssWeight - static_cast<int>(weight));
    if (pick == nullptr || distance <= std::abs(pick->cssWeight - static_cast<int>(weight))) pick = &face;
  }
  if (pick != nullptr) {
    font.setFamilies({pick->family});
    font.setWeight(static_cast<QFont::Weight>(pick->qtWeight));
  } else {
    font.setFamilies({family.name});
    font.setWeight(weight);
  }
  font.setStyleHint(QFont::SansSerif);
  setLogicalPixelSize(font, size);
  return font;
}

}  // namespace

bool loadBrandFonts() { return registry().complete; }

QFont Zembo::display(qreal size, QFont::Weight weight) { return makeFont(registry().display, size, weight); }

QFont Zembo::ui(qreal size, QFont::Weight weight) { return makeFont(registry().ui, size, weight); }

}  // namespace ZemboBrand
