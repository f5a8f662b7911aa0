#include "app/ui/connect_view.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QSpacerItem>

#include <algorithm>
#include <QVBoxLayout>

#include "app/brand/mark.h"
#include "app/brand/zembo.h"
#include "app/store/store.h"
#include "app/ui/controls.h"
#include "app/ui/panels.h"

namespace zembo_ui {

using ZemboBrand::Zembo;

namespace {

// The brand mark filled in one palette colour, in a fixed square.
class MarkView : public QWidget {
 public:
  MarkView(ZemboBrand::ZemboMarkShape::Part part, Color color, QSize size, QWidget* parent)
      : QWidget(parent), part_(part), color_(color) {
    setFixedSize(size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ZemboBrand::ZemboMarkShape(part_).paint(p, rect(), color_.current());
  }

 private:
  ZemboBrand::ZemboMarkShape::Part part_;
  Color color_;
};

// "zembo " in navy followed by "drive" in blue, the display font at 40 pixels, heavy, kerning -1.
class WordMark : public QWidget {
 public:
  explicit WordMark(QWidget* parent) : QWidget(parent) {
    font_ = Zembo::display(40, QFont::ExtraBold);
    font_.setLetterSpacing(QFont::AbsoluteSpacing, -1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const QFontMetricsF fm(font_);
    return QSize(qCeil(fm.horizontalAdvance(QStringLiteral("zembo drive"))) + 2, qCeil(fm.height()));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font_);
    const QFontMetricsF fm(font_);
    const QString zembo = QStringLiteral("zembo ");
    const qreal total = fm.horizontalAdvance(zembo + QStringLiteral("drive"));
    const qreal x = (width() - total) / 2;
    const qreal baseline = (height() - fm.height()) / 2 + fm.ascent();
    p.setPen(Zembo::navy.current());
    p.drawText(QPointF(x, baseline), zembo);
    p.setPen(Zembo::blue.current());
    p.drawText(QPointF(x + fm.horizontalAdvance(zembo), baseline), QStringLiteral("drive"));
  }

 private:
  QFont font_;
};

// The red failure line: wrapped within its width, as tall as its lines. The column lays it out
// centred, so it is asked for its height at the column's whole width; its lines are those of the
// width it gets, at most its maximum.
class ErrorLine : public TextLabel {
 public:
  explicit ErrorLine(QWidget* parent) : TextLabel(QString(), Zembo::ui(13, QFont::Normal), kSystemRed, parent) {
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }
  int heightForWidth(int w) const override { return TextLabel::heightForWidth(qMin(w, maximumWidth())); }
};

}  // namespace

ConnectView::ConnectView(zembo_app::Store& store, bool showServer, QWidget* parent) : QWidget(parent), store_(store) {
  // In a short window the column's spacing gives way first (fitColumn); should the column still be
  // taller than the window (a long error text), it scrolls rather than squash the fields below their
  // natural height. The gradient stays behind it, drawn by this view.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  // The scroll area would take the first Tab stop (and the focus when the window opens) without
  // showing it; the keyboard belongs to the fields. It still scrolls a focused field into view.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroll_->viewport()->setAutoFillBackground(false);
  auto* body = new QWidget(scroll_);
  scroll_->setWidget(body);
  body->setAutoFillBackground(false);  // after setWidget, which turns it on
  outer->addWidget(scroll_);
  auto* column = new QVBoxLayout(body);
  column_ = column;
  column->setContentsMargins(24, 0, 24, 18);
  column->setSpacing(kSpacing);
  // The flexible spaces above and below the block keep at least the spacing in use, so that the mark
  // never touches the top edge.
  topSpace_ = new QSpacerItem(0, kSpacing, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
  column->addSpacerItem(topSpace_);
  column->setStretch(column->count() - 1, 1);
  mark_ = new MarkView(ZemboBrand::ZemboMarkShape::Part::both, Zembo::blue, QSize(72, 72), this);
  column->addWidget(mark_, 0, Qt::AlignHCenter);
  column->addWidget(new WordMark(this), 0, Qt::AlignHCenter);
  auto* tagline = new TextLabel(QStringLiteral("Una cartella che vive in nuvola."), Zembo::ui(16, QFont::Normal),
                                Zembo::textSecondary, this);
  tagline->setAlignment(Qt::AlignCenter);
  column->addWidget(tagline, 0, Qt::AlignHCenter);

  form_ = new QWidget(this);
  form_->setMaximumWidth(360);
  form_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* rows = new QVBoxLayout(form_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(10);
  email_ = new BrandField(QStringLiteral("Email"), QStringLiteral("nome@esempio.ch"), form_);
  password_ = new BrandSecureField(QStringLiteral("Password"), form_);
  rows->addWidget(email_);
  rows->addWidget(password_);
  column->addWidget(form_, 0, Qt::AlignHCenter);
  form_->setMinimumWidth(360);

  error_ = new ErrorLine(this);
  error_->setMaximumWidth(360);
  error_->setMinimumWidth(360);
  column->addWidget(error_, 0, Qt::AlignHCenter);

  signIn_ = new PillButton(QStringLiteral("Accedi"), Zembo::ui(15, QFont::DemiBold),
                           PillButtonStyle{Zembo::blue, Color(0xFFFFFF)}, this);
  signIn_->setMinimumLabelSize(QSize(160, 22));
  column->addWidget(signIn_, 0, Qt::AlignHCenter);

  recovery_ = new TextButton(QStringLiteral("Password dimenticata? Entra con la foto di recupero"),
                             Zembo::ui(12, QFont::Normal), Zembo::blue, this);
  column->addWidget(recovery_, 0, Qt::AlignHCenter);
  bottomSpace_ = new QSpacerItem(0, kSpacing, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
  column->addSpacerItem(bottomSpace_);
  column->setStretch(column->count() - 1, 1);
  column->addWidget(new TextLabel(QStringLiteral("🇨🇭 Fatto e ospitato in Svizzera"), Zembo::ui(12, QFont::Normal),
                                  Zembo::textMuted, this),
                    0, Qt::AlignHCenter);

  if (showServer) {
    revealServer();
  } else {
    changeServer_ = new TextButton(QStringLiteral("Cambia server…"), Zembo::ui(12, QFont::Normal), Zembo::textMuted,
                                   form_);
    rows->addWidget(changeServer_, 0, Qt::AlignRight);
    connect(changeServer_, &QAbstractButton::clicked, this, &ConnectView::revealServer);
  }

  connect(email_, &BrandField::textEdited, &store_, &zembo_app::Store::setEmail);
  connect(password_, &BrandField::textEdited, &store_, &zembo_app::Store::setPassword);
  connect(signIn_, &QAbstractButton::clicked, this, [this] { store_.login(); });
  connect(recovery_, &QAbstractButton::clicked, this, &ConnectView::chooseRecoveryPhoto);
  // The sign-in button is the default button: Return (or Enter) anywhere on the screen presses it,
  // but only while it is enabled.
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &ConnectView::submit);
  }
  connect(email_, &BrandField::returnPressed, this, &ConnectView::submit);
  connect(password_, &BrandField::returnPressed, this, &ConnectView::submit);

  for (auto signal : {&zembo_app::Store::emailChanged, &zembo_app::Store::passwordChanged,
                      &zembo_app::Store::busyChanged, &zembo_app::Store::errorMessageChanged,
                      &zembo_app::Store::serverChanged}) {
    connect(&store_, signal, this, &ConnectView::sync);
  }
  followAppearance(this);
  sync();
}

QList<QWidget*> ConnectView::tabStops() const {
  // E-mail, password, "Accedi", then the rest from the top down. Declared here rather than left to
  // the order in which the widgets were made: the scroll area came in between, and the server field
  // is made last.
  QList<QWidget*> stops{email_->lineEdit(), password_->lineEdit(), signIn_};
  if (changeServer_ != nullptr) stops << changeServer_;
  if (serverField_ != nullptr) stops << serverField_->lineEdit();
  stops << recovery_;
  return stops;
}

bool ConnectView::focusNextPrevChild(bool next) {
  QList<QWidget*> stops;
  for (QWidget* w : tabStops()) {
    if (w->isVisibleTo(this) && w->isEnabled()) stops << w;
  }
  if (stops.isEmpty()) return QWidget::focusNextPrevChild(next);
  const qsizetype at = stops.indexOf(focusWidget());
  const qsizetype n = stops.size();
  // From outside the list, Tab starts at its first stop and Shift-Tab at its last.
  const qsizetype to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
  stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void ConnectView::fitColumn() {
  // The column at the usual spacing when the window has room for it; in a shorter window the
  // spacing gives way first (the fields, texts and buttons keep their sizes), down to a floor below
  // which the column scrolls.
  const int available = height();
  auto heightAt = [this](int spacing) {
    column_->setSpacing(spacing);
    for (QSpacerItem* space : {topSpace_, bottomSpace_}) {
      space->changeSize(0, spacing, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
    }
    column_->invalidate();
    return column_->hasHeightForWidth() ? column_->totalHeightForWidth(width())
                                        : column_->totalMinimumSize().height();
  };
  const int base = heightAt(0);
  const int perStep = heightAt(1) - base;  // the gaps, and the two flexible spaces
  int spacing = kSpacing;
  if (perStep > 0 && base + perStep * kSpacing > available) {
    spacing = std::clamp((available - base) / perStep, kMinSpacing, kSpacing);
  }
  heightAt(spacing);
}

int ConnectView::columnSpacing() const { return column_->spacing(); }

void ConnectView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  fitColumn();
}

void ConnectView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The screen opens ready for the e-mail, also in a window that already had the focus elsewhere
  // (the drive window before a sign-out).
  QWidget* focus = window()->focusWidget();
  if (focus == nullptr || !isAncestorOf(focus)) email_->setFocus(Qt::OtherFocusReason);
}

void ConnectView::revealServer() {
  if (serverField_ != nullptr) return;
  auto* rows = static_cast<QVBoxLayout*>(form_->layout());
  serverField_ = new BrandField(QStringLiteral("Server"), QStringLiteral("host:porta"), form_);
  serverField_->setText(store_.server());
  if (changeServer_ != nullptr) {
    // The field takes the button's place; the button is gone for the rest of this screen's life.
    const int at = rows->indexOf(changeServer_);
    rows->removeWidget(changeServer_);
    rows->insertWidget(at, serverField_);
    changeServer_->hide();
    changeServer_->deleteLater();
    changeServer_ = nullptr;
  } else {
    rows->addWidget(serverField_);
  }
  connect(serverField_, &BrandField::textEdited, &store_, &zembo_app::Store::setServer);
  connect(serverField_, &BrandField::returnPressed, this, &ConnectView::submit);
  serverField_->show();
  fitColumn();
  serverField_->setFocus();
}

void ConnectView::sync() {
  email_->setText(store_.email());
  password_->setText(store_.password());
  if (serverField_ != nullptr) serverField_->setText(store_.server());
  const auto error = store_.errorMessage();
  const bool errorChanged = error_->isHidden() == error.has_value() || error_->text() != error.value_or(QString());
  error_->setVisible(error.has_value());
  error_->setText(error.value_or(QString()));
  signIn_->setBusy(store_.busy());
  signIn_->setEnabled(!store_.busy() && !store_.email().isEmpty() && !store_.password().isEmpty());
  recovery_->setEnabled(!store_.email().isEmpty());
  if (errorChanged) fitColumn();  // the error line's height is the only part of the column that varies here
}

void ConnectView::submit() {
  if (signIn_->isEnabled()) signIn_->click();
}

void ConnectView::chooseRecoveryPhoto() {
  const auto path =
      panels().pickImage(this, QStringLiteral("Scegli la TUA foto di recupero (il file originale, byte per byte)"));
  if (path && !path->isEmpty()) store_.recoverWithPhoto(*path);
}

void ConnectView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, Zembo::sectionBlue.current());
  g.setColorAt(1, Zembo::cream.current());
  p.fillRect(rect(), g);
}

}  // namespace zembo_ui
