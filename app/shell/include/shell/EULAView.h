// The user agreement sheet, in two roles:
// - the launch gate (requiresAcceptance): it cannot be dismissed (Escape and
//   closing the window do nothing) and offers only "Decline & Quit" and
//   "I Agree & Continue" (Return);
// - the reader: "Close" (Escape) in the header, no footer.
// The presenter opens it with open() and clears its flag on finished().
#pragma once

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>

class QPushButton;

namespace tandrel {

class EULAView : public QDialog {
  Q_OBJECT

 public:
  using Action = std::function<void()>;

  explicit EULAView(bool requiresAcceptance, Action onAccept = {}, QWidget* parent = nullptr);

  // What "Decline & Quit" runs: by default it ends the application's event
  // loop, after which the application's quit handling (aboutToQuit) runs.
  void setQuitAction(Action quit) { quit_ = std::move(quit); }

  bool requiresAcceptance() const { return requiresAcceptance_; }

  // The agreement: eight numbered sections of (title, body).
  static QList<QPair<QString, QString>> sections();

  // The buttons, for the presenter's tests; null where the role has none.
  QPushButton* agreeButton() const { return agree_; }
  QPushButton* declineButton() const { return decline_; }
  QPushButton* closeButton() const { return close_; }

 public slots:
  // Escape: closes the reader; ignored by the gate.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void agree();
  void declineAndQuit();

  bool requiresAcceptance_;
  Action onAccept_;
  Action quit_;
  QPushButton* agree_ = nullptr;
  QPushButton* decline_ = nullptr;
  QPushButton* close_ = nullptr;
};

}  // namespace tandrel
