#include "app/ui/sheets/page_sheet.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/brand/zembo.h"
#include "app/store/app_settings.h"
#include "app/ui/basics.h"

namespace zembo_sheets {

using ZemboBrand::Zembo;

const QStringList& PageSheet::scenes() {
  static const QStringList names = {QStringLiteral("Sera sul Ceresio"), QStringLiteral("Alba in Leventina"),
                                    QStringLiteral("Nebbia sul Piano di Magadino")};
  return names;
}

PageSheet::PageSheet(zembo_app::Store& store, std::shared_ptr<zembo_app::Pasteboard> pasteboard, QWidget* parent)
    : SheetDialog(400, Zembo::cream, parent), store_(store), pasteboard_(std::move(pasteboard)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(16);
  column->addWidget(new zembo_ui::TextLabel(QStringLiteral("La mia pagina Transfer"),
                                            Zembo::display(18, QFont::Bold), Zembo::navy));
  auto* intro = new zembo_ui::TextLabel(
      QStringLiteral("Una pagina di invio file con il tuo nome: la personalizzi qui, la condividi come biglietto da "
                     "visita."),
      Zembo::ui(12.5, QFont::Normal), Zembo::textSecondary);
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The dialog's layout does not ask for height for width: the two lines the text takes at this width.
  intro->setMinimumHeight(intro->heightForWidth(400 - 44));
  column->addWidget(intro);

  auto* handleRow = new QHBoxLayout;
  handleRow->setSpacing(6);
  handle_ = new QLineEdit(this);
  handle_->setPlaceholderText(QStringLiteral("nome"));
  handle_->setFixedWidth(160);
  handleRow->addWidget(handle_);
  handleRow->addWidget(new zembo_ui::TextLabel(zembo_app::settings::pageHostSuffix(),
                                               Zembo::ui(13, QFont::DemiBold), Zembo::textSecondary));
  handleRow->addStretch(1);
  column->addLayout(handleRow);

  title_ = new QLineEdit(this);
  title_->setPlaceholderText(QStringLiteral("Titolo mostrato (es. Studio Dalvesi)"));
  column->addWidget(title_);

  auto* sceneRow = new QFormLayout;
  scene_ = new QComboBox(this);
  for (int i = 0; i < scenes().size(); ++i) scene_->addItem(scenes()[i], i);
  // A label of our own: the form's default one takes the desktop's text colour, which the dark sheet
  // background swallows.
  sceneLabel_ = new zembo_ui::TextLabel(QStringLiteral("Sfondo"), Zembo::ui(13, QFont::Normal), Zembo::navy, this);
  sceneRow->addRow(sceneLabel_, scene_);
  column->addLayout(sceneRow);

  messageLabel_ = new zembo_ui::TextLabel(QString(), Zembo::ui(12, QFont::Normal), zembo_ui::kSystemRed, this);
  messageLabel_->setWordWrap(true);
  messageLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  column->addWidget(messageLabel_);

  auto* buttons = new QHBoxLayout;
  copyLink_ = new QPushButton(QStringLiteral("Copia link"), this);
  copyLink_->setAutoDefault(false);
  close_ = new QPushButton(QStringLiteral("Chiudi"), this);
  close_->setAutoDefault(false);
  save_ = new QPushButton(QStringLiteral("Salva"), this);
  save_->setDefault(true);
  buttons->addWidget(copyLink_);
  buttons->addStretch(1);
  buttons->addWidget(close_);
  buttons->addWidget(save_);
  column->addLayout(buttons);

  connect(handle_, &QLineEdit::textEdited, this, [this](const QString& t) {
    config_.handle = t;
    refresh();
  });
  connect(title_, &QLineEdit::textEdited, this, [this](const QString& t) { config_.title = t; });
  connect(scene_, &QComboBox::activated, this, [this](int index) { config_.scene = scene_->itemData(index).toInt(); });
  connect(copyLink_, &QPushButton::clicked, this, [this] { copyLink(); });
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });

  fill(config_);
  // Whatever the user typed before the answer is replaced by what the server holds.
  zembo_app::startMain(this, store_.loadPage(), [this](zembo_app::PageConfig loaded) {
    fill(loaded);
    loaded_ = true;
  });
}

void PageSheet::fill(const zembo_app::PageConfig& config) {
  config_ = config;
  handle_->setText(config_.handle);
  title_->setText(config_.title);
  // A scene the picker does not know leaves it without a selection until the user picks one.
  scene_->setCurrentIndex(scene_->findData(config_.scene));
  refresh();
}

void PageSheet::setMessage(const QString& text) {
  message_ = text;
  messageLabel_->setText(text);
  messageLabel_->setColor(text.startsWith(QStringLiteral("✓")) ? Zembo::syncedGreen : zembo_ui::kSystemRed);
  refresh();
}

void PageSheet::copyLink() {
  if (pasteboard_)
    pasteboard_->setText(QStringLiteral("https://") + config_.handle + zembo_app::settings::pageHostSuffix());
  setMessage(QStringLiteral("✓ Link copiato"));
}

void PageSheet::save() {
  if (saving_) return;
  saving_ = true;
  refresh();
  // Closing the sheet does not stop the save; only the hand-over back to the sheet is dropped.
  zembo_app::startMain(this, store_.savePage(config_), [this](std::optional<QString> error) {
    setMessage(error ? QStringLiteral("Errore: ") + *error : QStringLiteral("✓ Pagina salvata"));
    saving_ = false;
    refresh();
  });
}

void PageSheet::refresh() {
  copyLink_->setVisible(!config_.handle.isEmpty());
  messageLabel_->setVisible(message_.has_value());
  save_->setText(saving_ ? QStringLiteral("Salvo…") : QStringLiteral("Salva"));
  save_->setEnabled(!saving_);
}

}  // namespace zembo_sheets
