#include "app/ui/alert.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/brand/zembo.h"
#include "app/ui/basics.h"

namespace zembo_ui {

using ZemboBrand::Zembo;

namespace {

// An alert button: a rounded rectangle; the default one filled blue, a destructive one in red text.
class AlertPushButton : public QPushButton {
 public:
  AlertPushButton(const QString& text, AlertButton::Role role, QWidget* parent) : QPushButton(text, parent), role_(role) {
    setFont(Zembo::ui(13, QFont::Medium));
    setMinimumWidth(96);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool primary = isDefault() && role_ != AlertButton::Role::destructive;
    QColor fill = primary ? Zembo::blue.current() : Zembo::surface.current();
    if (isDown()) fill = primary ? Zembo::blueHover.current() : Zembo::chipBlue.current();
    p.setBrush(fill);
    p.setPen(primary ? QPen(Qt::NoPen) : QPen(Zembo::border.current(), 1));
    p.drawRoundedRect(r, 8, 8);
    QColor text = primary ? QColor(Qt::white) : Zembo::navy.current();
    if (role_ == AlertButton::Role::destructive) text = kSystemRed.current();
    p.setPen(text);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, this->text());
  }
  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    return QSize(qMax(96, fm.horizontalAdvance(text()) + 28), fm.height() + 14);
  }

 private:
  AlertButton::Role role_;
};

}  // namespace

Alert::Alert(QWidget* parent, const QString& title, const std::optional<QString>& message,
             const std::optional<AlertField>& field, QList<AlertButton> buttons)
    : QDialog(parent), title_(title), message_(message.value_or(QString())), specs_(std::move(buttons)) {
  setWindowTitle(title);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::WindowModal);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 20, 22, 16);
  column->setSpacing(10);
  auto* heading = new TextLabel(title, Zembo::ui(15, QFont::DemiBold), Zembo::navy, this);
  heading->setWordWrap(true);
  heading->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  heading->setFixedHeight(heading->heightForWidth(420 - 44));
  column->addWidget(heading);
  if (message) {
    auto* text = new TextLabel(*message, Zembo::ui(13, QFont::Normal), Zembo::textSecondary, this);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setFixedHeight(text->heightForWidth(420 - 44));
    column->addWidget(text);
  }
  if (field) {
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(field->placeholder);
    field_->setText(field->text);
    field_->setFont(Zembo::ui(14, QFont::Normal));
    field_->setMinimumHeight(30);
    field_->selectAll();
    column->addWidget(field_);
  }
  column->addSpacing(4);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->addStretch(1);
  // Cancel first, then the others in the given order: the last one sits at the trailing edge.
  QList<int> order;
  for (int i = 0; i < specs_.size(); ++i) {
    if (specs_[i].role == AlertButton::Role::cancel) order << i;
  }
  for (int i = 0; i < specs_.size(); ++i) {
    if (specs_[i].role != AlertButton::Role::cancel) order << i;
  }
  for (int i = 0; i < specs_.size(); ++i) buttons_ << nullptr;
  bool haveDefault = false;
  for (int i : order) {
    auto* b = new AlertPushButton(specs_[i].text, specs_[i].role, this);
    buttons_[i] = b;
    b->setAutoDefault(false);
    if (!haveDefault && specs_[i].role == AlertButton::Role::normal) {
      b->setDefault(true);
      haveDefault = true;
    }
    connect(b, &QPushButton::clicked, this, [this, i] { finish(i); });
    row->addWidget(b);
  }
  column->addLayout(row);
  // A fixed width, and the height the wrapped texts need at that width.
  setFixedWidth(420);
  setFixedHeight(column->sizeHint().height());
  followAppearance(this, [this] {
    if (field_ != nullptr) field_->setStyleSheet(fieldStyleSheet());
  });
  if (field_ != nullptr) field_->setStyleSheet(fieldStyleSheet());
}

QStringList Alert::buttonTexts() const {
  QStringList texts;
  for (const auto& b : specs_) texts << b.text;
  return texts;
}

QAbstractButton* Alert::button(const QString& text) const {
  for (int i = 0; i < specs_.size(); ++i) {
    if (specs_[i].text == text) return buttons_[i];
  }
  return nullptr;
}

void Alert::press(const QString& text) {
  if (QAbstractButton* b = button(text)) b->click();
}

void Alert::finish(int index) {
  if (done_) return;
  done_ = true;
  const QString typed = field_ != nullptr ? field_->text() : QString();
  auto action = specs_[index].action;
  const bool cancel = specs_[index].role == AlertButton::Role::cancel;
  if (cancel) {
    QDialog::reject();
  } else {
    accept();
  }
  if (action) action(typed);
}

void Alert::reject() {
  // Escape or the window's close button: the cancel button's effect (there is always one).
  for (int i = 0; i < specs_.size(); ++i) {
    if (specs_[i].role == AlertButton::Role::cancel) {
      finish(i);
      return;
    }
  }
  if (!done_) {
    done_ = true;
    QDialog::reject();
  }
}

void Alert::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Zembo::cream.current());
}

Alert* showAlert(QWidget* parent, const QString& title, const std::optional<QString>& message,
                 const std::optional<AlertField>& field, QList<AlertButton> buttons) {
  auto* alert = new Alert(parent, title, message, field, std::move(buttons));
  alert->open();
  if (alert->field() != nullptr) alert->field()->setFocus();
  return alert;
}

}  // namespace zembo_ui
