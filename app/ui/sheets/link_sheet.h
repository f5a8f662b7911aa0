// The sheet that shows a share link just made, with its expiry, and copies it again.
#pragma once

#include <memory>

#include "app/store/records.h"
#include "app/store/services.h"
#include "app/ui/sheets/sheet_dialog.h"

class QPushButton;
class QTextEdit;

namespace zembo_sheets {

class LinkSheet : public SheetDialog {
  Q_OBJECT
 public:
  LinkSheet(zembo_app::CreatedLink link, std::shared_ptr<zembo_app::Pasteboard> pasteboard,
            QWidget* parent = nullptr);
  // Starts "copied": whoever made the link has already put it on the pasteboard.

  bool copied() const { return copied_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* closeButton() const { return close_; }
  QTextEdit* urlView() const { return url_; }  // the link, read-only and selectable
  static QString expiryText(qint64 expiresAt);  // "Scade il " and the long date with the short time

 private:
  void copy();

  zembo_app::CreatedLink link_;
  std::shared_ptr<zembo_app::Pasteboard> pasteboard_;
  bool copied_ = true;
  QPushButton* copy_;
  QPushButton* close_;
  QTextEdit* url_;
};

}  // namespace zembo_sheets
