#include "app/ui/sheets/link_sheet.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/brand/zembo.h"
#include "app/store/formatter.h"

namespace zembo_sheets {
namespace {

using ZemboBrand::Zembo;

// The link itself: monospaced text on a rounded chip, selectable, and wrapped at any character, since
// a link has no spaces to break at and must be shown whole. The chip hugs a link that fits on one line.
class LinkChip : public QWidget {
 public:
  LinkChip(const QString& url, int maxWidth, QWidget* parent) : QWidget(parent) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    text_ = new QTextEdit(this);
    text_->setObjectName(QStringLiteral("url"));
    text_->setFont(f);
    text_->document()->setDefaultFont(f);
    text_->document()->setDocumentMargin(0);
    text_->setWordWrapMode(QTextOption::WrapAnywhere);
    text_->setLineWrapMode(QTextEdit::WidgetWidth);
    text_->setPlainText(url);
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Selecting by mouse must not take Return from the sheet's default button.
    text_->setFocusPolicy(Qt::ClickFocus);
    text_->viewport()->setAutoFillBackground(false);
    text_->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; border: none; }"));
    colors();
    zembo_ui::followAppearance(this, [this] { colors(); });

    const int textMax = maxWidth - 2 * kPadX;
    const int natural = qCeil(QFontMetricsF(f).horizontalAdvance(url)) + 2;
    const int textWidth = qMin(natural, textMax);
    text_->document()->setTextWidth(textWidth);
    const int textHeight = qCeil(text_->document()->size().height());
    text_->setGeometry(kPadX, kPadY, textWidth, textHeight);
    setFixedSize(textWidth + 2 * kPadX, textHeight + 2 * kPadY);
  }
  QTextEdit* text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(Zembo::chipBlue));
    p.drawRoundedRect(QRectF(rect()), 12, 12);
  }

 private:
  static constexpr int kPadX = 16;
  static constexpr int kPadY = 10;
  void colors() { zembo_ui::setTextColors(text_, Zembo::navy); }
  QTextEdit* text_;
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
  auto* chip = new LinkChip(link_.url, 430 - 56, this);
  url_ = chip->text();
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
