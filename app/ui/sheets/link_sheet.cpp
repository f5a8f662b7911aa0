#include "app/ui/sheets/link_sheet.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/brand/zembo.h"
#include "app/store/formatter.h"

namespace zembo_sheets {
namespace {

using ZemboBrand::Zembo;

// The link itself: selectable monospaced text on a rounded chip.
class LinkChip : public QLabel {
 public:
  LinkChip(const QString& url, QWidget* parent) : QLabel(url, parent) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setContentsMargins(16, 10, 16, 10);
    setAlignment(Qt::AlignCenter);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(Zembo::chipBlue));
      p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    const QColor ink = Zembo::navy;
    if (palette().color(QPalette::WindowText) != ink) {
      QPalette pal = palette();
      pal.setColor(QPalette::WindowText, ink);
      setPalette(pal);
    }
    QLabel::paintEvent(e);
  }
};

}  // namespace

QString LinkSheet::expiryText(qint64 expiresAt) {
  return QStringLiteral("Scade il ") + zembo_app::Formatter::longDateTime(expiresAt);
}

LinkSheet::LinkSheet(zembo_app::CreatedLink link, std::shared_ptr<zembo_app::Pasteboard> pasteboard,
                     QWidget* parent)
    : SheetDialog(430, Zembo::cream, parent), link_(std::move(link)), pasteboard_(std::move(pasteboard)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 28, 28, 28);
  column->setSpacing(16);

  auto* symbol = new zembo_ui::SymbolLabel("link.circle.fill", 40, Zembo::blue);
  column->addWidget(symbol, 0, Qt::AlignHCenter);
  column->addWidget(new zembo_ui::TextLabel(QStringLiteral("Link pronto"), Zembo::display(19, QFont::Bold), Zembo::navy),
                    0, Qt::AlignHCenter);
  auto* name = new zembo_ui::TextLabel(link_.name, Zembo::ui(13, QFont::Normal), Zembo::textSecondary);
  name->setMaximumWidth(430 - 56);
  column->addWidget(name, 0, Qt::AlignHCenter);
  auto* chip = new LinkChip(link_.url, this);
  chip->setMaximumWidth(430 - 56);
  column->addWidget(chip, 0, Qt::AlignHCenter);
  column->addWidget(
      new zembo_ui::TextLabel(expiryText(link_.expiresAt), Zembo::ui(12, QFont::Normal), Zembo::textMuted), 0,
      Qt::AlignHCenter);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  copy_ = new QPushButton(QStringLiteral("Copiato ✓"), this);
  copy_->setAutoDefault(false);
  close_ = new QPushButton(QStringLiteral("Chiudi"), this);
  close_->setDefault(true);
  buttons->addWidget(copy_);
  buttons->addWidget(close_);
  column->addLayout(buttons);
  column->setAlignment(buttons, Qt::AlignHCenter);

  connect(copy_, &QPushButton::clicked, this, [this] { copy(); });
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  setFixedWidth(430);
}

void LinkSheet::copy() {
  if (pasteboard_) pasteboard_->setText(link_.url);
  copied_ = true;
  copy_->setText(copied_ ? QStringLiteral("Copiato ✓") : QStringLiteral("Copia"));
}

}  // namespace zembo_sheets
