// Renders the brand's pieces to PNG files for review: the mark, the lockup, the tray image, the
// palette swatches and the symbols, each in the light and the dark appearance.
//   zembo_brand_screenshots <output directory>     (run under QT_QPA_PLATFORM=offscreen)
#include "app/brand/lockup.h"
#include "app/brand/mark.h"
#include "app/brand/symbols.h"
#include "app/brand/testing/screenshots.h"
#include "app/brand/zembo.h"

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <string>

using namespace ZemboBrand;
using zembo_shots::save;

namespace {

// Allocates twice the logical size and sets a device pixel ratio of 2, so painting uses logical
// coordinates (760 x 380) while the PNG holds 1520 x 760 pixels. The fill takes cream for the
// appearance in effect at the moment of the call.
QImage canvas(int width, int height) {
  QImage image(width * 2, height * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2.0);
  image.fill(Zembo::cream.current());
  return image;
}

// The point is the text baseline, not its top, and labels default to 12 logical pixels in the
// secondary text colour.
void label(QPainter& p, QPointF at, const QString& text, qreal size = 12) {
  p.setFont(Zembo::ui(size, QFont::Normal));
  p.setPen(Zembo::textSecondary.current());
  p.drawText(at, text);
}

// Puts the mark in its reference frame, in a wide box, the cloud and bolt parts alone, and a row
// of small squares into one image, so scaling and aspect handling can be compared side by side.
void renderMark(const QString& suffix) {
  QImage image = canvas(760, 380);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The reference frame 288 x 300 at the artwork's scale, then the parts at smaller sizes.
  const QRectF frame(20, 40, 288, 300);
  p.setPen(QPen(Zembo::border.current(), 1, Qt::DashLine));
  p.drawRect(frame);
  // The dashed outline is drawn first, so the mark paints over it where the two meet.
  ZemboMarkShape(ZemboMarkShape::Part::both).paint(p, frame, Zembo::blue);
  label(p, {20, 24}, QStringLiteral("both, 288 x 300 (frame dashed)"));
  const QRectF wide(330, 40, 200, 100);
  p.setPen(QPen(Zembo::border.current(), 1, Qt::DashLine));
  p.drawRect(wide);
  ZemboMarkShape(ZemboMarkShape::Part::both).paint(p, wide, Zembo::navy);
  label(p, {330, 24}, QStringLiteral("both in 200 x 100"));
  ZemboMarkShape(ZemboMarkShape::Part::cloud).paint(p, QRectF(330, 180, 84, 60), Zembo::chipBlue);
  label(p, {330, 170}, QStringLiteral("cloud 84 x 60"));
  ZemboMarkShape(ZemboMarkShape::Part::bolt).paint(p, QRectF(450, 180, 60, 60), Zembo::yellow);
  label(p, {450, 170}, QStringLiteral("bolt"));
  qreal x = 560;
  // Each square starts 16 after the previous one ends: x runs 560, 640 and 686 for sizes 64, 30
  // and 18.
  for (qreal size : {64.0, 30.0, 18.0}) {
    ZemboMarkShape(ZemboMarkShape::Part::both).paint(p, QRectF(x, 40, size, size), Zembo::blue);
    x += size + 16;
  }
  label(p, {560, 24}, QStringLiteral("64, 30, 18"));
  p.end();
  save(image, QStringLiteral("mark-%1.png").arg(suffix));
}

void renderLockup(const QString& suffix) {
  QImage image = canvas(560, 300);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  struct Case { qreal mark, word; bool onDark; };
  // Each case paints a lockup into a band 24 taller than its mark, giving 12 of padding above and
  // below. The band is the dark navy when onDark is set and the card blue otherwise.
  const Case cases[] = {{30, 21, false}, {48, 34, false}, {30, 21, true}, {48, 34, true}};
  qreal y = 14;
  for (const Case& c : cases) {
    ZemboLockup lockup(c.mark, c.word, c.onDark);
    // The lockup is never shown. Resizing it to its hint makes geometry() centre the content in
    // exactly its natural size, so the translate below places it right at the band's padding.
    lockup.resize(lockup.sizeHint());
    const QRectF band(14, y, 532, c.mark + 24);
    p.fillRect(band, c.onDark ? Zembo::navyDarker.current() : Zembo::cardBlue.current());
    p.save();
    p.translate(band.left() + 12, band.top() + 12);
    lockup.paint(p);
    p.restore();
    p.setFont(Zembo::ui(11, QFont::Normal));
    p.setPen(c.onDark ? QColor(Qt::white) : Zembo::textMuted.current());
    p.drawText(QRectF(band.right() - 200, band.top(), 190, band.height()), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("mark %1, word %2%3").arg(c.mark).arg(c.word).arg(c.onDark ? ", onDark" : ""));
    // Bands stack with a gap of 10. Heights 54, 72, 54 and 72, starting at 14, end at 296, inside
    // the 300-high canvas.
    y += band.height() + 10;
  }
  p.end();
  save(image, QStringLiteral("lockup-%1.png").arg(suffix));
}

// Unlike the other renders, this image has no device pixel ratio, so each size is drawn at its
// exact pixel count. The dark flag only picks the panel background; the icon comes from the
// appearance in effect.
void renderStatusIcon(const QString& suffix, bool dark) {
  // A tray panel strip in the desktop's appearance with the image the application picks for it; then
  // the same sizes enlarged 4x without smoothing, to see the pixels.
  const int sizes[] = {16, 18, 22, 24, 32, 48, 64};
  QImage image(560, 260, QImage::Format_ARGB32_Premultiplied);
  const QColor panel = dark ? QColor(0x2B, 0x2B, 0x2B) : QColor(0xEE, 0xEE, 0xEE);
  image.fill(panel);
  const QIcon& icon = ZemboStatusIcon::imageFor(currentAppearance());
  QPainter p(&image);
  int x = 10;
  for (int s : sizes) {
    p.drawPixmap(x, 10, icon.pixmap(QSize(s, s)));
    x += s + 12;
  }
  x = 10;
  for (int s : {16, 18, 22, 32}) {
    const QImage px = icon.pixmap(QSize(s, s)).toImage();
    // The target rect is four times the source size, and no smooth-pixmap hint is set, so each
    // source pixel shows as a 4 x 4 block.
    p.drawImage(QRect(x, 90, s * 4, s * 4), px);
    x += s * 4 + 12;
  }
  p.end();
  save(image, QStringLiteral("status-icon-%1.png").arg(suffix));
}

void renderPalette(const QString& suffix) {
  const auto& palette = Zembo::palette();
  // The canvas holds columns of ten rows, 36 apart. Index 13 lands in column 1, row 3, at x 326
  // and y 128.
  QImage image = canvas(640, 40 + 36 * 10);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const qreal x = 16 + (i / 10) * 310.0;
    const qreal y = 20 + (i % 10) * 36.0;
    // The table holds a pointer to each palette colour; current() resolves it for the appearance
    // in effect.
    const QColor c = palette[i].color->current();
    p.setPen(QPen(Zembo::border.current(), 1));
    p.setBrush(c);
    p.drawRoundedRect(QRectF(x, y, 60, 28), 6, 6);
    p.setFont(Zembo::ui(13, QFont::Medium));
    p.setPen(Zembo::navy.current());
    p.drawText(QPointF(x + 72, y + 13), QString::fromUtf8(palette[i].name.data(), static_cast<qsizetype>(palette[i].name.size())));
    p.setFont(Zembo::ui(11, QFont::Normal));
    p.setPen(Zembo::textSecondary.current());
    // The label shows the resolved value, so the same swatch reads differently in the light and
    // the dark image.
    p.drawText(QPointF(x + 72, y + 26), c.name(QColor::HexRgb).toUpper());
  }
  p.end();
  save(image, QStringLiteral("palette-%1.png").arg(suffix));
}

// Steps through weights 100 to 900 in both families, one row every 34. It then adds sample lines
// with accented letters, typographic punctuation and a flag emoji to show glyph coverage and
// fallback.
void renderType(const QString& suffix) {
  QImage image = canvas(760, 560);
  QPainter p(&image);
  qreal y = 34;
  p.setPen(Zembo::navy.current());
  for (int w = 100; w <= 900; w += 100) {
    p.setFont(Zembo::display(22, static_cast<QFont::Weight>(w)));
    p.drawText(QPointF(16, y), QStringLiteral("Bricolage %1 — I miei file").arg(w));
    p.setFont(Zembo::ui(18, static_cast<QFont::Weight>(w)));
    p.drawText(QPointF(400, y), QStringLiteral("Outfit %1 — Perché più").arg(w));
    y += 34;
  }
  p.setFont(Zembo::ui(12.5, QFont::Normal));
  p.drawText(QPointF(16, y + 10), QStringLiteral("ui 12.5: “Scollega bucket S3 «foto»” · Sincronizzazione… — è à ù ò"));
  p.setFont(Zembo::ui(12, QFont::Normal));
  p.setPen(Zembo::textMuted.current());
  p.drawText(QPointF(16, y + 40), QStringLiteral("🇨🇭 Fatto e ospitato in Svizzera"));
  p.setFont(Zembo::ui(24, QFont::Normal));
  p.drawText(QPointF(16, y + 80), QStringLiteral("🇨🇭 flag at 24"));
  p.end();
  save(image, QStringLiteral("type-%1.png").arg(suffix));
}

// Which registered face every weight of the two families resolves to.
void writeFontTable() {
  QString text;
  for (int w = 100; w <= 900; w += 100) {
    for (bool display : {true, false}) {
      // The fonts are requested exactly as the app requests them, so the table records the face
      // QFontInfo actually matched, not the one asked for.
      const QFont font = display ? Zembo::display(20, static_cast<QFont::Weight>(w)) : Zembo::ui(20, static_cast<QFont::Weight>(w));
      const QFontInfo info(font);
      text += QStringLiteral("%1 %2 -> family \"%3\", style \"%4\", weight %5\n")
                  .arg(display ? QStringLiteral("display") : QStringLiteral("ui     "))
                  .arg(w)
                  .arg(info.family(), info.styleName())
                  .arg(info.weight());
    }
  }
  zembo_shots::saveText(text.toUtf8(), QStringLiteral("fonts.txt"));
}

void renderSymbols(const QString& suffix) {
  const auto table = symbolTable();
  // Rows of three, rounded up by (n + 2) / 3: seven symbols give three rows and a height of 40 +
  // 90.
  QImage image = canvas(760, 40 + 30 * static_cast<int>((table.size() + 2) / 3));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const qreal x = 16 + (i % 3) * 250.0;
    const qreal y = 16 + (i / 3) * 30.0;
    // The pen switches between blue for the symbol and navy for its name on every entry, so the
    // two stay told apart.
    p.setPen(Zembo::blue.current());
    drawSymbol(p, QRectF(x, y, 26, 26), table[i].name, 17);
    p.setPen(Zembo::navy.current());
    p.setFont(Zembo::ui(12, QFont::Normal));
    p.drawText(QPointF(x + 34, y + 17), QString::fromUtf8(table[i].name.data(), static_cast<qsizetype>(table[i].name.size())));
  }
  p.end();
  save(image, QStringLiteral("symbols-%1.png").arg(suffix));
}

}  // namespace

int main(int argc, char** argv) {
  // The application object has to exist before any brand font or palette call, because the font
  // registry and the appearance both look it up.
  QApplication app(argc, argv);
  const auto setUp = [] {
    // A failed font load stops the run instead of writing images drawn with fallback faces.
    if (!loadBrandFonts()) zembo_shots::fail("the brand fonts did not load");
    writeFontTable();
  };
  // The render callback takes a file suffix. Every render resolves colours through
  // currentAppearance(), so it follows whichever appearance is in effect when run calls it.
  return zembo_shots::run(argc, argv, setUp, [](const QString& suffix) {
    renderMark(suffix);
    renderLockup(suffix);
    // The panel background follows the same appearance as the palette colours, so the tray strip
    // matches the rest of its image set.
    renderStatusIcon(suffix, currentAppearance() == Appearance::dark);
    renderPalette(suffix);
    renderType(suffix);
    renderSymbols(suffix);
  });
}
