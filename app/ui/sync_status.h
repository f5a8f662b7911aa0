// How the uploads and downloads stand: the header's badge, the state at the end of a file row, and
// the list of the latest transfers under the files. All read Store::transfers.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include "app/store/records.h"
#include "app/ui/basics.h"

class QPainter;

namespace zembo_app {
class Store;
}

namespace zembo_ui {

double progressFraction(const zembo_app::Transfer& t);
// done / total, or 0 while the total is unknown (0).

// A linear progress bar tinted blue on a soft track; value 0..1 (clamped).
class ProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressBar(QWidget* parent = nullptr);
  void setValue(double v);
  double value() const { return value_; }
  QSize sizeHint() const override { return QSize(120, 6); }
  static void paint(QPainter& p, const QRectF& r, double value);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double value_ = 0;
};

// What a file's row shows at its end.
struct FileSyncState {
  enum class Kind { cloud, uploaded, active };
  Kind kind = Kind::cloud;
  double fraction = 0;  // the running transfer's progress (active only)
  bool operator==(const FileSyncState&) const = default;
};

// The per-key state of every file, derived once per change of the transfer list.
class TransferIndex {
 public:
  void rebuild(const QList<zembo_app::Transfer>& transfers);
  FileSyncState stateFor(const QString& key) const;
  // active: the first running transfer of the key in list order (a download too); uploaded: some
  // transfer of the key succeeded; otherwise cloud.
  bool anyRunning() const { return anyRunning_; }

 private:
  QHash<QString, FileSyncState> states_;
  bool anyRunning_ = false;
};

// The state cell at the end of a file row (drawn by the list's delegate, 110 pixels wide).
struct StatusCell {
  static void paint(QPainter& p, const QRectF& frame, const FileSyncState& state);
  // Right-aligned in frame: the blue up arrow and a 54-pixel bar; or the green check and "In nuvola";
  // or the grey cloud and "In nuvola".
};

// The overall sync state: "Sincronizzazione…" while any transfer runs, else "Tutto sincronizzato".
class SyncBadge : public QWidget {
  Q_OBJECT
 public:
  explicit SyncBadge(zembo_app::Store& store, QWidget* parent = nullptr);
  bool syncing() const { return syncing_; }
  QString text() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  zembo_app::Store& store_;
  bool syncing_ = false;
};

// The last four transfers with their progress, and "Pulisci".
class TransfersView : public QWidget {
  Q_OBJECT
 public:
  explicit TransfersView(zembo_app::Store& store, QWidget* parent = nullptr);

  struct RowInfo {
    QString symbol;  // "arrow.up.circle.fill" or "arrow.down.circle.fill"
    QString name;    // the key's last path component
    QString detail;  // the error text, "completato", or empty while running (a bar is shown)
    enum class State { running, succeeded, failed } state;
  };
  QList<RowInfo> rows() const;  // what is shown, top to bottom
  QAbstractButton* clearButton() const { return clear_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void rebuild();

  zembo_app::Store& store_;
  QAbstractButton* clear_;
  QWidget* rowsBox_;
  QList<RowInfo> shown_;
};

}  // namespace zembo_ui
