// The update checker: asks the update server for the latest version of the
// application, compares it with the running version, publishes the outcome
// and tells the user through alerts. Checks run at launch, every 4 hours and
// when the user asks; automatic checks are throttled to one per 4 hours and
// fail silently. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace tandrel {

// One answer of the update server's version endpoint.
struct AppUpdateInfo {
  QString latestVersion;
  QString downloadUrl;
  std::optional<QString> releaseNotes;

  bool operator==(const AppUpdateInfo&) const = default;
};

// A decoded answer, or the description of why the body was refused.
struct DecodedUpdateAnswer {
  std::optional<AppUpdateInfo> info;
  QString error;
};

// Decodes the endpoint's JSON body: "latestVersion" and "downloadUrl" are
// required texts, "releaseNotes" an optional text (null counts as absent),
// other keys are ignored. A version that holds no number is refused. A
// download address that is not https with a host is replaced by
// `fallbackDownloadPage`: the address is handed to the desktop's URL opener,
// which would as readily open a local file or run a custom scheme's handler.
DecodedUpdateAnswer decodeUpdateAnswer(const QByteArray& body, const QString& fallbackDownloadPage);

// True when `candidate` is a newer version than `reference`: both are split
// at "." (empty pieces left out), each piece keeps its numeric characters and
// reads as a 64-bit number (0 when there is none or it does not parse), and
// the lists are compared position by position, a missing position being 0.
bool isVersionNewer(const QString& candidate, const QString& reference);
// True when at least one piece of the version reads as a number.
bool versionHoldsNumber(const QString& version);

// True for an https address with a host: the only kind handed to the
// desktop's URL opener.
bool isOpenableDownloadUrl(const QUrl& url);
// The request address of the version endpoint for a server base address
// ("https://host", no trailing "/"), or an invalid address when the base is
// not https with a host (plain http is accepted for a loopback host only).
QUrl updateEndpointUrl(const QString& serverBaseUrl);

// Text from the update server as shown to the user: at most `maxCharacters`
// characters and `maxLines` lines, cut with an ellipsis. Callers show it as
// plain text, never as rich text.
QString cappedText(const QString& text, int maxCharacters, int maxLines = 1);
inline constexpr int kMaxShownVersionCharacters = 32;
inline constexpr int kMaxShownNotesCharacters = 1200;
inline constexpr int kMaxShownNotesLines = 24;

// The modal alerts of the checker. Each calls its continuation once the user
// has answered; the check stays running until then.
class UpdateAlerts {
 public:
  enum class Choice { download, later, skip };

  virtual ~UpdateAlerts() = default;
  // An alert with the message "Tandrel Updates", `text` and one button "OK".
  virtual void showStatus(const QString& text, std::function<void()> answered) = 0;
  // The update alert: "Download Update" (default), "Later", "Skip This Version".
  virtual void showUpdate(const QString& message, const QString& informativeText,
                          std::function<void(Choice)> answered) = 0;
};

struct UpdateCheckerSettings {
  // Scheme and host of the update server, no trailing "/"; read afresh by
  // every check.
  QString serverBaseUrl;
  // The maker's download page, opened when no update is known.
  QString fallbackDownloadPageUrl;
  // The running application's version.
  QString currentVersion;
  std::chrono::milliseconds requestTimeout{10000};
  std::chrono::milliseconds periodicInterval{std::chrono::hours(4)};
  // Seconds since 1970; the system clock when empty.
  std::function<double()> clock;

  // The build's settings: its update server, download page and version.
  static UpdateCheckerSettings fromBuild();
};

class UpdateChecker : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isBannerDismissed READ isBannerDismissed NOTIFY isBannerDismissedChanged)
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)
  Q_PROPERTY(QString inlineStatusMessage READ inlineStatusMessage NOTIFY inlineStatusMessageChanged)

 public:
  // Hands an address to the desktop (a browser for https).
  using UrlOpener = std::function<void(const QUrl&)>;

  // Automatic checks run at most once in this many seconds.
  static constexpr double kThrottleSeconds = 14400;
  // The periodic timer's own checks accept a last check this much younger
  // than the throttle: the launch check stores its time moments after the
  // timer is scheduled, and would otherwise make every other firing skip.
  static constexpr double kTimerThrottleSlackSeconds = 600;

  static QString lastCheckDefaultsKey() { return QStringLiteral("tandrel_last_update_check"); }
  static QString skippedVersionDefaultsKey() {
    return QStringLiteral("tandrel_skipped_update_version");
  }

  UpdateChecker(UpdateCheckerSettings settings, UpdateAlerts* alerts, UrlOpener openUrl,
                QObject* parent = nullptr);
  ~UpdateChecker() override;

  // The one checker of the application, with the build's settings, message
  // box alerts and the desktop's URL opener (defined by the shell library).
  static UpdateChecker& shared();

  // Starts the periodic timer once, then runs an automatic check. `done`
  // runs when the check's outcome, including any alert, is handled.
  void checkForUpdatesOnLaunch(std::function<void()> done = {});
  // One check; `done` runs when its outcome, including any alert, is handled
  // (at once when the check does not start).
  void checkForUpdates(bool userInitiated, std::function<void()> done = {});
  // Opens the known update's download address, else the fallback page; an
  // address that is not https with a host is not opened.
  void openDownloadPage();
  // Remembers the known update's version as skipped and hides the banner.
  void skipAvailableUpdate();
  void dismissBanner();

  const std::optional<AppUpdateInfo>& availableUpdate() const { return availableUpdate_; }
  bool isBannerDismissed() const { return isBannerDismissed_; }
  bool isChecking() const { return isChecking_; }
  const QString& inlineStatusMessage() const { return inlineStatusMessage_; }
  QString currentVersion() const;
  bool hasPeriodicTimer() const { return periodicTimer_ != nullptr; }

  // Settings are read afresh by every check.
  UpdateCheckerSettings& settings() { return settings_; }

  static bool isVersion(const QString& candidate, const QString& reference) {
    return isVersionNewer(candidate, reference);
  }

 signals:
  void availableUpdateChanged();
  void isBannerDismissedChanged();
  void isCheckingChanged();
  void inlineStatusMessageChanged();
  // A check that started a request has handled its outcome.
  void checkFinished();

 private:
  enum class Trigger { user, launch, timer };

  void check(Trigger trigger, std::function<void()> done);
  void handleReply(QNetworkReply* reply, bool userInitiated, std::function<void()> done);
  void handleAnswer(const AppUpdateInfo& info, bool userInitiated, std::function<void()> done);
  void fail(bool userInitiated, const QString& message, std::function<void()> done);
  void presentUpdateAlert(const AppUpdateInfo& info, std::function<void()> done);
  void finish(std::function<void()> done);
  double now() const;

  void setAvailableUpdate(std::optional<AppUpdateInfo> info);
  void setBannerDismissed(bool dismissed);
  void setChecking(bool checking);
  void setInlineStatusMessage(const QString& message);

  UpdateCheckerSettings settings_;
  UpdateAlerts* alerts_;
  UrlOpener openUrl_;
  QNetworkAccessManager* network_;
  QTimer* periodicTimer_ = nullptr;

  std::optional<AppUpdateInfo> availableUpdate_;
  bool isBannerDismissed_ = false;
  bool isChecking_ = false;
  QString inlineStatusMessage_;
};

}  // namespace tandrel
