/*
 * Asks the update server for the newest version and turns the answer into a status message, an
 * available update and alerts. The launch, timer and user entries meet in check(), which throttles
 * the automatic ones and sends the request; handleReply() then ends in fail() or, through
 * handleAnswer(), in an alert or finish(). isChecking_ is set from the request until finish(),
 * also while an alert is open, so a second check cannot overlap the first. The setters emit their
 * signal only when the value really changes.
 */
#include "shell/UpdateChecker.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/JsonCoding.h"
#include "shell/UserDefaults.h"
#include "tandrel/Version.h"

namespace tandrel {
namespace {

// The numbers of a version's pieces; a piece that does not read as a number
// is 0. `anyNumber` tells whether at least one piece read as one.
std::vector<std::int64_t> versionNumbers(const QString& version, bool* anyNumber = nullptr) {
  // Characters that are not numbers are skipped, and empty pieces are dropped: "v1.10" gives 1 and
  // 10, "1.x.3" gives 1, 0 and 3, and "1..2" gives 1 and 2.
  std::vector<std::int64_t> numbers;
  if (anyNumber) *anyNumber = false;
  for (const QString& piece : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
    std::string digits;
    bool parsable = true;
    for (const char32_t c : piece.toUcs4()) {
      if (!QChar::isNumber(c)) continue;
      if (c >= U'0' && c <= U'9') {
        digits.push_back(static_cast<char>(c));
      } else {
        parsable = false;  // another script's digit, a fraction, a numeral
      }
    }
    std::int64_t number = 0;
    if (parsable && !digits.empty()) {
      // from_chars reports a number too large for 64 bits instead of wrapping it. Such a piece
      // counts as 0 and does not set anyNumber.
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (error != std::errc() || end != digits.data() + digits.size()) {
        number = 0;
      } else if (anyNumber) {
        *anyNumber = true;
      }
    }
    numbers.push_back(number);
  }
  return numbers;
}

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  // Only a literal address is parsed here, with no name lookup; a host name other than "localhost"
  // gives a null address and is not taken as loopback.
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace

// Compares piece by piece as numbers, so "1.10" is newer than "1.9". Missing pieces count as 0,
// which makes "1.2" and "1.2.0" equal, and equal versions return false.
bool isVersionNewer(const QString& candidate, const QString& reference) {
  const std::vector<std::int64_t> a = versionNumbers(candidate);
  const std::vector<std::int64_t> b = versionNumbers(reference);
  const std::size_t count = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool versionHoldsNumber(const QString& version) {
  bool anyNumber = false;
  versionNumbers(version, &anyNumber);
  return anyNumber;
}

// QUrl keeps the scheme in lower case, so the plain comparison also accepts "HTTPS".
bool isOpenableDownloadUrl(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// Returns an empty URL, which check() sees as invalid, unless the address uses https. Plain http
// is accepted for the local machine alone, such as a test server on 127.0.0.1.
QUrl updateEndpointUrl(const QString& serverBaseUrl) {
  const QUrl url(serverBaseUrl + QStringLiteral("/v1/app/version"), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return {};
  if (url.scheme() == QLatin1String("https")) return url;
  if (url.scheme() == QLatin1String("http") && isLoopbackHost(url.host())) return url;
  return {};
}

// Cuts by lines first, then by length, and marks either cut with one ellipsis. With a cap of 10, a
// 12-character line keeps 9 characters plus the ellipsis. Lengths count UTF-16 units, so a
// character outside the basic plane counts as two.
QString cappedText(const QString& text, int maxCharacters, int maxLines) {
  QString shown = text;
  bool cut = false;
  const QStringList lines = shown.split(QLatin1Char('\n'));
  if (lines.size() > maxLines) {
    shown = lines.mid(0, maxLines).join(QLatin1Char('\n'));
    cut = true;
  }
  // The ellipsis counts: a cut text keeps one character less than the cap,
  // also when the lines kept already fill it.
  if (cut ? shown.size() > maxCharacters - 1 : shown.size() > maxCharacters) {
    qsizetype keep = maxCharacters - 1;
    if (keep > 0 && shown.at(keep).isLowSurrogate()) --keep;  // keep pairs whole
    shown.truncate(keep);
    cut = true;
  }
  if (cut) shown.append(QChar(0x2026));
  return shown;
}

// Returns either the info with an empty error, or no info and an error text that handleReply()
// shows after its own prefix.
DecodedUpdateAnswer decodeUpdateAnswer(const QByteArray& body,
                                       const QString& fallbackDownloadPage) {
  auto parsed = json::parseText(std::string_view(body.constData(), body.size()));
  if (!parsed) return {std::nullopt, QStringLiteral("The server's answer is not valid JSON.")};

  std::string latestVersion;
  std::string downloadUrl;
  std::optional<std::string> releaseNotes;
  json::ObjectReader reader(*parsed);
  reader.required("latestVersion", latestVersion);
  reader.required("downloadUrl", downloadUrl);
  reader.lenient("releaseNotes", releaseNotes);
  if (!reader.ok()) {
    return {std::nullopt, QStringLiteral("The server's answer is not valid (%1).")
                              .arg(QString::fromStdString(reader.error().text()))};
  }

  AppUpdateInfo info;
  info.latestVersion = QString::fromStdString(latestVersion);
  info.downloadUrl = QString::fromStdString(downloadUrl);
  if (releaseNotes) info.releaseNotes = QString::fromStdString(*releaseNotes);
  // Without this, a version with no number would compare as 0, and a faulty answer would be
  // reported as "You're up to date".
  if (!versionHoldsNumber(info.latestVersion)) {
    return {std::nullopt, QStringLiteral("The server's answer names no version number.")};
  }
  // A link that cannot be opened does not spoil the answer: the version is still reported, and the
  // download button leads to the fallback page.
  if (!isOpenableDownloadUrl(QUrl(info.downloadUrl, QUrl::StrictMode))) {
    info.downloadUrl = fallbackDownloadPage;
  }
  return {std::move(info), {}};
}

UpdateCheckerSettings UpdateCheckerSettings::fromBuild() {
  UpdateCheckerSettings settings;
  settings.serverBaseUrl = QStringLiteral(TANDREL_UPDATE_SERVER_URL);
  settings.fallbackDownloadPageUrl = QStringLiteral(TANDREL_DOWNLOAD_PAGE_URL);
  settings.currentVersion = QString::fromLatin1(kApplicationVersion);
  return settings;
}

// `alerts` is not owned and must outlive the checker. It may be null, in which case results appear
// in the properties and signals alone.
UpdateChecker::UpdateChecker(UpdateCheckerSettings settings, UpdateAlerts* alerts,
                             UrlOpener openUrl, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      alerts_(alerts),
      openUrl_(std::move(openUrl)),
      network_(new QNetworkAccessManager(this)) {}

UpdateChecker::~UpdateChecker() {
  // A request still on its way is abandoned without running its outcome.
  for (QNetworkReply* reply : network_->findChildren<QNetworkReply*>()) reply->disconnect(this);
  // Deleted here, while the members still exist. As a plain child it would go in QObject's
  // destructor, after they are gone.
  delete network_;
}

QString UpdateChecker::currentVersion() const { return settings_.currentVersion.trimmed(); }

double UpdateChecker::now() const {
  // An injected clock must return seconds since the epoch, as the default does, because its values
  // are stored and compared with later ones.
  if (settings_.clock) return settings_.clock();
  return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void UpdateChecker::checkForUpdatesOnLaunch(std::function<void()> done) {
  // The timer is made once, so calling this again adds another launch check but no second timer.
  // It starts before the check, and therefore runs even if that check is throttled or fails.
  if (!periodicTimer_) {
    periodicTimer_ = new QTimer(this);
    // A coarse timer may be off by about 5 percent, and a tick that comes early could fall inside
    // the throttle window.
    periodicTimer_->setTimerType(Qt::PreciseTimer);
    periodicTimer_->setInterval(settings_.periodicInterval);
    connect(periodicTimer_, &QTimer::timeout, this, [this] { check(Trigger::timer, {}); });
    periodicTimer_->start();
  }
  check(Trigger::launch, std::move(done));
}

void UpdateChecker::checkForUpdates(bool userInitiated, std::function<void()> done) {
  // A check that the user did not start gets the launch rules, with the full throttle window.
  check(userInitiated ? Trigger::user : Trigger::launch, std::move(done));
}

void UpdateChecker::check(Trigger trigger, std::function<void()> done) {
  const bool userInitiated = trigger == Trigger::user;
  auto returnAtOnce = [&] {
    if (done) done();
  };
  // A check asked for during another one is not queued, even if the user started it; its callback
  // runs right away.
  if (isChecking_) return returnAtOnce();

  if (!userInitiated) {
    // A missing entry reads as 0, which fails the lastCheck > 0 test below, so a first check is
    // not held back.
    const double lastCheck = UserDefaults().value(lastCheckDefaultsKey()).toDouble();
    const double elapsed = now() - lastCheck;
    // The time is stored when the answer arrives, a little after the tick that asked for it. If an
    // answer took 2 seconds, the next tick sees 2 seconds less than the full interval, and the
    // slack keeps it from being skipped for that.
    const double window =
        trigger == Trigger::timer ? kThrottleSeconds - kTimerThrottleSlackSeconds : kThrottleSeconds;
    // A last check in the future (a clock set back) does not hold checks off.
    if (lastCheck > 0 && elapsed >= 0 && elapsed < window) return returnAtOnce();
  }

  const QUrl url = updateEndpointUrl(settings_.serverBaseUrl);
  if (!url.isValid()) {
    if (!userInitiated) return returnAtOnce();
    const QString message = QStringLiteral("Invalid update server URL.");
    setInlineStatusMessage(message);
    if (!alerts_) return returnAtOnce();
    alerts_->showStatus(message, [done = std::move(done)] {
      if (done) done();
    });
    return;
  }

  // From here on, each outcome has to reach finish(), or isChecking_ would stay set and block
  // later checks. The returns above come before this point and need no finish().
  setChecking(true);
  if (userInitiated) setInlineStatusMessage(QStringLiteral("Checking for updates..."));

  QNetworkRequest request(url);
  // When this runs out, Qt aborts the request with OperationCanceledError, which handleReply()
  // words as a time-out.
  request.setTransferTimeout(static_cast<int>(settings_.requestTimeout.count()));
  // The cache is neither read nor written, since a stored answer could hide a new version.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                       QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  QNetworkReply* reply = network_->get(request);
  // The reply must not be deleted inside its own signal, so deleteLater() puts that off and the
  // reply stays readable in handleReply(). The lambda is mutable so that `done` can be moved on.
  connect(reply, &QNetworkReply::finished, this,
          [this, reply, userInitiated, done = std::move(done)]() mutable {
            reply->deleteLater();
            handleReply(reply, userInitiated, std::move(done));
          });
}

void UpdateChecker::handleReply(QNetworkReply* reply, bool userInitiated,
                                std::function<void()> done) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    // No response at all: no network, a refused connection, the time-out.
    const QString reason = reply->error() == QNetworkReply::OperationCanceledError
                               ? QStringLiteral("The request timed out.")
                               : reply->errorString();
    return fail(userInitiated, QStringLiteral("Unable to check for updates: ") + reason,
                std::move(done));
  }
  const int code = status.toInt();
  if (code < 200 || code > 299) {
    return fail(userInitiated,
                QStringLiteral("Could not reach the update server right now. Please try again later."),
                std::move(done));
  }
  DecodedUpdateAnswer answer = decodeUpdateAnswer(reply->readAll(), settings_.fallbackDownloadPageUrl);
  if (!answer.info) {
    return fail(userInitiated, QStringLiteral("Unable to check for updates: ") + answer.error,
                std::move(done));
  }
  {
    // The time is stored only after a usable answer, so a failed check does not hold off the next
    // automatic one.
    UserDefaults defaults;
    defaults.setValue(lastCheckDefaultsKey(), now());
    defaults.sync();
  }
  handleAnswer(*answer.info, userInitiated, std::move(done));
}

void UpdateChecker::handleAnswer(const AppUpdateInfo& info, bool userInitiated,
                                 std::function<void()> done) {
  const QString current = currentVersion();
  // The server naming an older version counts as up to date too. An update found earlier is
  // withdrawn, and the banner is reset so that a later update can show it.
  if (!isVersionNewer(info.latestVersion, current)) {
    setAvailableUpdate(std::nullopt);
    setBannerDismissed(false);
    const QString message =
        QStringLiteral("You're up to date. Tandrel %1 is the latest version.")
            .arg(cappedText(current, kMaxShownVersionCharacters));
    setInlineStatusMessage(message);
    if (userInitiated && alerts_) {
      // The alert may be answered after the checker is gone. The guarded pointer is then null, and
      // `done` is dropped without being run.
      QPointer<UpdateChecker> self(this);
      alerts_->showStatus(message, [self, done = std::move(done)]() mutable {
        if (self) self->finish(std::move(done));
      });
      return;
    }
    return finish(std::move(done));
  }

  // Read before setAvailableUpdate() overwrites it. Finding the same version again leaves a
  // dismissed banner dismissed; a different version brings it back.
  const std::optional<QString> previousVersion =
      availableUpdate_ ? std::optional<QString>(availableUpdate_->latestVersion) : std::nullopt;
  setAvailableUpdate(info);
  if (!previousVersion || *previousVersion != info.latestVersion) setBannerDismissed(false);
  setInlineStatusMessage(QStringLiteral("Tandrel %1 is available.")
                             .arg(cappedText(info.latestVersion, kMaxShownVersionCharacters)));
  const QVariant skipped = UserDefaults().value(skippedVersionDefaultsKey());
  // A skip holds for exactly this version text and for automatic checks: after skipping "2.1",
  // "2.2" is announced again, and a check by the user still shows the alert for "2.1".
  if (!userInitiated && skipped.typeId() == QMetaType::QString &&
      skipped.toString() == info.latestVersion) {
    setBannerDismissed(true);
    return finish(std::move(done));
  }
  presentUpdateAlert(info, std::move(done));
}

void UpdateChecker::fail(bool userInitiated, const QString& message, std::function<void()> done) {
  // An automatic check fails silently and leaves the last status message in place. An update found
  // earlier stays available in either case.
  if (!userInitiated) return finish(std::move(done));
  setInlineStatusMessage(message);
  if (!alerts_) return finish(std::move(done));
  QPointer<UpdateChecker> self(this);
  alerts_->showStatus(message, [self, done = std::move(done)]() mutable {
    if (self) self->finish(std::move(done));
  });
}

void UpdateChecker::presentUpdateAlert(const AppUpdateInfo& info, std::function<void()> done) {
  if (!alerts_) return finish(std::move(done));
  const QString version = cappedText(info.latestVersion, kMaxShownVersionCharacters);
  const QString message = QStringLiteral("Update Available \u2014 Tandrel ") + version;
  QString informative = QStringLiteral("Tandrel %1 is available (you are currently running %2).")
                            .arg(version, cappedText(currentVersion(), kMaxShownVersionCharacters));
  if (info.releaseNotes && !info.releaseNotes->isEmpty()) {
    informative += QStringLiteral("\n\n") +
                   cappedText(*info.releaseNotes, kMaxShownNotesCharacters, kMaxShownNotesLines);
  }
  QPointer<UpdateChecker> self(this);
  alerts_->showUpdate(message, informative,
                      [self, done = std::move(done)](UpdateAlerts::Choice choice) mutable {
                        if (!self) return;
                        // Both actions work on availableUpdate_. It still holds the version shown,
                        // because isChecking_ keeps other checks out until finish(). Any other
                        // choice just ends the check, so the banner stays.
                        if (choice == UpdateAlerts::Choice::download) self->openDownloadPage();
                        if (choice == UpdateAlerts::Choice::skip) self->skipAvailableUpdate();
                        self->finish(std::move(done));
                      });
}

void UpdateChecker::finish(std::function<void()> done) {
  // Cleared before the callback runs, so `done` may start a new check.
  setChecking(false);
  if (done) done();
}

void UpdateChecker::openDownloadPage() {
  const QString address =
      availableUpdate_ ? availableUpdate_->downloadUrl : settings_.fallbackDownloadPageUrl;
  const QUrl url(address, QUrl::StrictMode);
  // Tested again at this point because the fallback address from the settings has not been through
  // the check in decodeUpdateAnswer().
  if (!isOpenableDownloadUrl(url) || !openUrl_) return;
  openUrl_(url);
}

void UpdateChecker::skipAvailableUpdate() {
  // With no update known there is nothing to remember, and the call just hides the banner.
  if (availableUpdate_) {
    UserDefaults defaults;
    defaults.setValue(skippedVersionDefaultsKey(), availableUpdate_->latestVersion);
    defaults.sync();
  }
  setBannerDismissed(true);
}

void UpdateChecker::dismissBanner() { setBannerDismissed(true); }

void UpdateChecker::setAvailableUpdate(std::optional<AppUpdateInfo> info) {
  if (availableUpdate_ == info) return;
  // The value is stored before the signal goes out, so a listener that reads it back gets the new
  // one. The other setters keep the same order.
  availableUpdate_ = std::move(info);
  emit availableUpdateChanged();
}

void UpdateChecker::setBannerDismissed(bool dismissed) {
  if (isBannerDismissed_ == dismissed) return;
  isBannerDismissed_ = dismissed;
  emit isBannerDismissedChanged();
}

void UpdateChecker::setChecking(bool checking) {
  if (isChecking_ == checking) return;
  isChecking_ = checking;
  emit isCheckingChanged();
}

void UpdateChecker::setInlineStatusMessage(const QString& message) {
  if (inlineStatusMessage_ == message) return;
  inlineStatusMessage_ = message;
  emit inlineStatusMessageChanged();
}

}  // namespace tandrel
