// The sign-in screen: the brand, e-mail and password, the optional server field, the error line, the
// sign-in button (Return when enabled, a spinner while signing in) and the recovery-photo sign-in.
#pragma once

#include <QWidget>

class QScrollArea;
class QSpacerItem;
class QVBoxLayout;

namespace zembo_app {
class Store;
}

namespace zembo_ui {

class BrandField;
class BrandSecureField;
class PillButton;
class TextButton;
class TextLabel;

class ConnectView : public QWidget {
  Q_OBJECT
 public:
  ConnectView(zembo_app::Store& store, bool showServer, QWidget* parent = nullptr);

  bool showServer() const { return serverField_ != nullptr; }

  // The parts, for tests and screenshots.
  BrandField* emailField() const { return email_; }
  BrandSecureField* passwordField() const { return password_; }
  BrandField* serverField() const { return serverField_; }        // nullptr until "Cambia server…"
  TextButton* changeServerButton() const { return changeServer_; }  // nullptr once pressed
  PillButton* signInButton() const { return signIn_; }
  TextButton* recoveryButton() const { return recovery_; }
  TextLabel* errorLine() const { return error_; }
  QWidget* mark() const { return mark_; }
  QWidget* form() const { return form_; }
  QScrollArea* scrollArea() const { return scroll_; }  // scrolls the column when the window is too short
  int columnSpacing() const;  // between the column's parts: 20, less in a window too short for that

  static constexpr int kSpacing = 20;
  static constexpr int kMinSpacing = 8;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void revealServer();
  QList<QWidget*> tabStops() const;
  void fitColumn();
  void sync();
  void submit();
  void chooseRecoveryPhoto();

  zembo_app::Store& store_;
  QScrollArea* scroll_;
  QVBoxLayout* column_;
  QSpacerItem* topSpace_;
  QSpacerItem* bottomSpace_;
  QWidget* mark_;
  QWidget* form_;
  BrandField* email_;
  BrandSecureField* password_;
  BrandField* serverField_ = nullptr;
  TextButton* changeServer_ = nullptr;
  TextLabel* error_;
  PillButton* signIn_;
  TextButton* recovery_;
};

}  // namespace zembo_ui
