// The sheet that edits the account's public transfer page: its handle, title and background scene.
#pragma once

#include <QStringList>
#include <memory>
#include <optional>

#include "app/store/services.h"
#include "app/store/store.h"
#include "app/ui/sheets/sheet_dialog.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace zembo_ui {
class TextLabel;
}

namespace zembo_sheets {

class PageSheet : public SheetDialog {
  Q_OBJECT
 public:
  PageSheet(zembo_app::Store& store, std::shared_ptr<zembo_app::Pasteboard> pasteboard, QWidget* parent = nullptr);
  // Starts loading the saved settings at once; their answer replaces what the fields hold then.

  static const QStringList& scenes();  // background scene names; the scene is an index into them

  zembo_app::PageConfig config() const { return config_; }
  std::optional<QString> message() const { return message_; }
  bool saving() const { return saving_; }
  bool loaded() const { return loaded_; }  // the load's answer (or its empty settings) has filled the fields
  QLineEdit* handleField() const { return handle_; }
  QLineEdit* titleField() const { return title_; }
  QComboBox* scenePicker() const { return scene_; }
  zembo_ui::TextLabel* sceneLabel() const { return sceneLabel_; }
  QPushButton* copyLinkButton() const { return copyLink_; }
  QPushButton* closeButton() const { return close_; }
  QPushButton* saveButton() const { return save_; }
  zembo_ui::TextLabel* messageLabel() const { return messageLabel_; }

 private:
  void fill(const zembo_app::PageConfig& config);
  void setMessage(const QString& text);
  void copyLink();
  void save();
  void refresh();

  zembo_app::Store& store_;
  std::shared_ptr<zembo_app::Pasteboard> pasteboard_;
  zembo_app::PageConfig config_;
  std::optional<QString> message_;
  bool saving_ = false;
  bool loaded_ = false;
  QLineEdit* handle_;
  QLineEdit* title_;
  QComboBox* scene_;
  zembo_ui::TextLabel* sceneLabel_;
  zembo_ui::TextLabel* messageLabel_;
  QPushButton* copyLink_;
  QPushButton* close_;
  QPushButton* save_;
};

}  // namespace zembo_sheets
