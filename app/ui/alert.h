// Alerts: a small window-modal dialog with a title, an optional message, an optional text field and
// buttons that carry roles. Any button closes it; the cancel button also answers Escape.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QLineEdit;
class QAbstractButton;

namespace zembo_ui {

struct AlertButton {
  enum class Role { normal, destructive, cancel };
  QString text;
  Role role = Role::normal;
  std::function<void(const QString& fieldText)> action;  // may be empty (cancel)
};

struct AlertField {
  QString placeholder;
  QString text;  // what the field holds when the alert opens
};

class Alert : public QDialog {
  Q_OBJECT
 public:
  Alert(QWidget* parent, const QString& title, const std::optional<QString>& message,
        const std::optional<AlertField>& field, QList<AlertButton> buttons);
  // Not shown yet: call open() (window-modal over parent's window, deleted when it closes).

  QString title() const { return title_; }
  QString message() const { return message_; }
  QLineEdit* field() const { return field_; }  // nullptr without a text field
  QStringList buttonTexts() const;             // in the order given
  QAbstractButton* button(const QString& text) const;
  void press(const QString& text);  // as a click on the button with that text

 protected:
  void paintEvent(QPaintEvent*) override;
  void reject() override;

 private:
  void finish(int index);

  QString title_;
  QString message_;
  QLineEdit* field_ = nullptr;
  QList<AlertButton> specs_;
  QList<QAbstractButton*> buttons_;
  bool done_ = false;
};

Alert* showAlert(QWidget* parent, const QString& title, const std::optional<QString>& message,
                 const std::optional<AlertField>& field, QList<AlertButton> buttons);
// Builds the alert and opens it window-modally; returns it (it deletes itself once closed).

}  // namespace zembo_ui
