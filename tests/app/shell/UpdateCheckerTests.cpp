// The update checker against a local HTTP server, with a stepped clock and
// alerts that record what they would show.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <vector>

#include "LocalHttpServer.h"
#include "ShellTestMain.h"
#include "shell/UpdateChecker.h"
#include "shell/UserDefaults.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;

// Alerts that record their texts and answer with a chosen button, at once or
// when the test releases them.
class RecordingAlerts : public UpdateAlerts {
 public:
  // What one update alert would have shown, kept so that a test can compare both texts after the
  // check has ended.
  struct Update {
    QString message;
    QString informative;
  };

  // Without hold, answered runs before this call returns, so the checker gets its answer in the
  // middle of its own call. With hold, the callback is kept and the alert counts as open until the
  // test calls it.
  void showStatus(const QString& text, std::function<void()> answered) override {
    statuses.push_back(text);
    if (hold) {
      pendingStatus = std::move(answered);
    } else {
      answered();
    }
  }
  // Answers in the same two ways as showStatus, but passes on a choice.
  void showUpdate(const QString& message, const QString& informative,
                  std::function<void(Choice)> answered) override {
    updates.push_back({message, informative});
    if (hold) {
      pendingUpdate = std::move(answered);
    } else {
      // The choice is read at this moment, so a test must set it before the check gets as far as
      // the alert.
      answered(choice);
    }
  }

  std::vector<QString> statuses;
  std::vector<Update> updates;
  Choice choice = Choice::later;
  // Set before a check starts, this keeps its alert open, which lets a test look at the checker in
  // that state.
  bool hold = false;
  std::function<void()> pendingStatus;
  std::function<void(Choice)> pendingUpdate;
};

// Far above zero, so that with no stored time, which reads as 0, the last check counts as long
// past and a first automatic check is not throttled.
constexpr double kStart = 1.8e9;  // seconds since 1970
const QString kFallback = QStringLiteral("https://example.org/download");

// Builds a server answer whose download address follows from the version. The text in extra is
// placed right behind the address, so it must bring its own leading comma, as in
// ,"releaseNotes":"x". Nothing is escaped: a quote or backslash in the arguments would break the
// JSON.
QByteArray answer(const char* latest, const char* extra = "") {
  return QByteArray("{\"latestVersion\":\"") + latest +
         "\",\"downloadUrl\":\"https://example.org/tandrel-" + latest + ".tar.xz\"" + extra + "}";
}

// Joins a checker to a local server, recorded alerts, a recorded list of opened addresses and a
// clock that moves only when a test moves it. Tests set the server's answer first, then run
// check() and look at what was recorded.
class UpdateCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time of the last check and the skipped version live in the user defaults and outlast a
    // checker, so one test's values would otherwise throttle or silence the checks of the next.
    testing::clearUserDefaults();
    UpdateCheckerSettings settings;
    settings.serverBaseUrl = server.baseUrl();
    settings.fallbackDownloadPageUrl = kFallback;
    settings.currentVersion = QStringLiteral("1.2.0");
    // Longer than the 5 s that check() waits, so a test that wants to see the request time out has
    // to shorten it first.
    settings.requestTimeout = 10s;
    // Reads the member at each call, so assigning to clock moves the checker's time at once.
    settings.clock = [this] { return clock; };
    // The last argument takes the place of opening a browser: addresses land in opened, in the
    // order asked for.
    checker = std::make_unique<UpdateChecker>(settings, &alerts,
                                              [this](const QUrl& url) { opened.push_back(url); });
  }

  // Runs one check to its end.
  void check(bool userInitiated) {
    bool done = false;
    // The callback marks the end of the whole check, including the answer to an alert, and not
    // just the arrival of the reply. With hold set it would not come, so tests that hold an alert
    // call checkForUpdates themselves.
    checker->checkForUpdates(userInitiated, [&] { done = true; });
    // qWaitFor keeps the event loop running, which network replies and timers need to be
    // delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
  }

  // A missing value converts to 0, so 0 means that no check has stored its time.
  static double storedLastCheck() {
    return UserDefaults().value(UpdateChecker::lastCheckDefaultsKey()).toDouble();
  }
  // Writes under the key the checker itself reads, which lets a test pretend that a check ran at a
  // chosen time.
  static void storeLastCheck(double seconds) {
    UserDefaults().setValue(UpdateChecker::lastCheckDefaultsKey(), seconds);
  }

  LocalHttpServer server;
  RecordingAlerts alerts;
  std::vector<QUrl> opened;
  double clock = kStart;
  // Declared last and so destroyed first, while the alerts, the clock and the list that it refers
  // to still exist.
  std::unique_ptr<UpdateChecker> checker;
};

// isVersion(candidate, reference) is true only for a strictly newer candidate. Numbers are
// compared from the left and missing ones count as 0, so 1.0 and 1.0.0 are equal in both
// directions.
TEST(UpdateVersions, comparesNumberByNumber) {
  struct Case {
    const char* candidate;
    const char* reference;
    bool newer;
  };
  // 1.0.10 beats 1.0.9 because 10 is more than 9, though it sorts lower as text. Letters drop out
  // within a part: 1b2 reads as 12 and beats 9, and 2.0-beta equals 2.0. Empty parts are passed
  // over, so .3. starts with 3 and beats 2.9.
  const Case cases[] = {
      {"1.0", "1.0.0", false},       {"1.0.0", "1.0", false},     {"1.0.10", "1.0.9", true},
      {"2", "1.9.9", true},          {"1.9.9", "2", false},       {"1.0.1b2", "1.0.9", true},
      {"2.0-beta", "2.0", false},    {"2.1-beta", "2.0", true},   {"", "0.0.1", false},
      {"", "", false},               {"1..2", "1.2", false},      {".3.", "2.9", true},
      {"v1.3", "1.2.9", true},       {"1.0.0.1", "1.0", true},
      // 20 digits do not fit 64 bits and read as 0.
      {"99999999999999999999", "1", false},
      // Digits of another script and a fraction are numeric but read as 0.
      {"\u0663", "1", false},        {"1.\u00bd", "1.0", false},
  };
  for (const Case& c : cases) {
    // The conversion must be from UTF-8, or the digits of other scripts would fall apart into
    // several unrelated characters.
    EXPECT_EQ(UpdateChecker::isVersion(QString::fromUtf8(c.candidate), QString::fromUtf8(c.reference)),
              c.newer)
        << c.candidate << " against " << c.reference;
  }
  // Asks whether there is any number to compare, which isVersion cannot tell: a text without
  // digits simply compares as low. The decoder's refusal of a version such as "soon" matches this
  // rule.
  EXPECT_TRUE(versionHoldsNumber(QStringLiteral("2.0-beta")));
  EXPECT_TRUE(versionHoldsNumber(QStringLiteral("0")));
  EXPECT_FALSE(versionHoldsNumber(QStringLiteral("")));
  EXPECT_FALSE(versionHoldsNumber(QStringLiteral("latest")));
  EXPECT_FALSE(versionHoldsNumber(QStringLiteral("..")));
  // Only plain digits count here, in line with the comparison, which reads these characters as 0.
  EXPECT_FALSE(versionHoldsNumber(QString::fromUtf8("\u0663.\u00bd")));
}

// An answer either gives a record or an error text that says which part was wrong, since that text
// reaches the user in the status alert.
TEST(UpdateAnswers, decodeOrNameTheirFault) {
  struct Case {
    const char* body;
    bool decodes;
    // A part of the error text, looked at for the rows that do not decode. It names the key or the
    // kind of fault and leaves the rest of the wording free.
    const char* errorPart;
  };
  // Unknown keys are ignored, and null notes count as absent. A required key that is null is
  // treated like a missing one. Notes may be left out, but notes of a wrong type refuse the whole
  // answer, and so does a number where the version text belongs.
  const Case cases[] = {
      {R"({"latestVersion":"2.0","downloadUrl":"https://example.org/a","releaseNotes":"x"})", true, ""},
      {R"({"latestVersion":"2.0","downloadUrl":"https://example.org/a","releaseNotes":null})", true, ""},
      {R"({"latestVersion":"2.0","downloadUrl":"https://example.org/a","other":[1,2]})", true, ""},
      {R"({"downloadUrl":"https://example.org/a"})", false, "latestVersion"},
      {R"({"latestVersion":null,"downloadUrl":"https://example.org/a"})", false, "latestVersion"},
      {R"({"latestVersion":"2.0"})", false, "downloadUrl"},
      {R"({"latestVersion":2.0,"downloadUrl":"https://example.org/a"})", false, "latestVersion"},
      {R"({"latestVersion":"2.0","downloadUrl":"https://example.org/a","releaseNotes":7})", false,
       "releaseNotes"},
      {R"({"latestVersion":"","downloadUrl":"https://example.org/a"})", false, "no version number"},
      {R"({"latestVersion":"soon","downloadUrl":"https://example.org/a"})", false, "no version number"},
      {R"(["2.0"])", false, "not valid"},
      {R"({"latestVersion":"2.0",)", false, "not valid JSON"},
      {"", false, "not valid JSON"},
      {"<html>busy</html>", false, "not valid JSON"},
  };
  for (const Case& c : cases) {
    const DecodedUpdateAnswer decoded = decodeUpdateAnswer(QByteArray(c.body), kFallback);
    EXPECT_EQ(decoded.info.has_value(), c.decodes) << c.body;
    EXPECT_TRUE(decoded.error.contains(QLatin1String(c.errorPart))) << c.body << ": "
                                                                     << decoded.error.toStdString();
  }
  const auto withNotes = decodeUpdateAnswer(
      R"({"latestVersion":"2.0","downloadUrl":"https://example.org/a","releaseNotes":"x"})", kFallback);
  // The optional is compared with a plain record, so this also fails if decoding gave nothing.
  EXPECT_EQ(withNotes.info, (AppUpdateInfo{"2.0", "https://example.org/a", QStringLiteral("x")}));
  const auto nullNotes = decodeUpdateAnswer(
      R"({"latestVersion":"2.0","downloadUrl":"https://example.org/a","releaseNotes":null})", kFallback);
  // Null notes become nullopt and not an empty text.
  EXPECT_EQ(nullNotes.info, (AppUpdateInfo{"2.0", "https://example.org/a", std::nullopt}));
}

// A download address that must not be opened does not spoil the answer: the new version is still
// announced, and only its address is replaced by the fallback page.
TEST(UpdateAnswers, downloadAddressesOtherThanHttpsGiveTheFallbackPage) {
  // Besides other schemes, the list has an https address without a host, a bare path and plain
  // text, so looking at the scheme alone would not be enough.
  const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "http://example.org/a",
                           "https:///nohost", "smb://host/share", "/tmp/installer", "not a url",
                           ""};
  for (const char* address : refused) {
    const QByteArray body =
        QByteArray(R"({"latestVersion":"2.0","downloadUrl":")") + address + "\"}";
    const DecodedUpdateAnswer decoded = decodeUpdateAnswer(body, kFallback);
    // Stops here on a refused answer, because the next line reads through the optional.
    ASSERT_TRUE(decoded.info) << address;
    EXPECT_EQ(decoded.info->downloadUrl, kFallback) << address;
  }
  // QUrl turns the scheme to lower case when it parses, so capitals do not get an address refused.
  EXPECT_TRUE(isOpenableDownloadUrl(QUrl(QStringLiteral("HTTPS://Example.org/x"))));
}

// A refused address comes back as an invalid QUrl, which the checker reports as "Invalid update
// server URL." without sending anything. Plain http is accepted for this machine only, which is
// also what lets these tests use a local server.
TEST(UpdateServerAddress, isHttpsOrALoopbackHttpAddress) {
  EXPECT_EQ(updateEndpointUrl(QStringLiteral("https://updates.example.org")).toString(),
            QStringLiteral("https://updates.example.org/v1/app/version"));
  EXPECT_TRUE(updateEndpointUrl(QStringLiteral("http://127.0.0.1:8080")).isValid());
  EXPECT_TRUE(updateEndpointUrl(QStringLiteral("http://localhost:8080")).isValid());
  EXPECT_TRUE(updateEndpointUrl(QStringLiteral("http://[::1]:8080")).isValid());
  // The last address starts like the loopback one but is a host name under example.org, so
  // comparing only the beginning of the host would let it through.
  for (const char* refused : {"http://updates.example.org", "ftp://updates.example.org", "",
                              "updates.example.org", "https://", "file:///srv/version",
                              "http://127.0.0.1.example.org"}) {
    EXPECT_FALSE(updateEndpointUrl(QString::fromLatin1(refused)).isValid()) << refused;
  }
}

// Arguments are the text, the most characters and, optionally, the most lines. The ellipsis counts
// towards the characters, so a capped text is never longer than its cap.
TEST(UpdateTexts, areCappedWithAnEllipsis) {
  EXPECT_EQ(cappedText(QStringLiteral("1.2.3"), 32), QStringLiteral("1.2.3"));
  // 40 characters against a cap of 32 leave 31 nines and the ellipsis.
  EXPECT_EQ(cappedText(QString(40, QLatin1Char('9')), 32), QString(31, QLatin1Char('9')) + QChar(0x2026));
  // Only the line cap applies here: two lines are kept, and the ellipsis follows the last of them
  // without a new line.
  EXPECT_EQ(cappedText(QStringLiteral("a\nb\nc"), 100, 2), QStringLiteral("a\nb") + QChar(0x2026));
  // Lines cut, and the lines kept fill the characters or come one short: the
  // ellipsis still fits within the cap.
  EXPECT_EQ(cappedText(QStringLiteral("abc\nde\nf"), 6, 2), QStringLiteral("abc\nd") + QChar(0x2026));
  // The two kept lines are 5 characters long, so the ellipsis makes exactly 6 and nothing more has
  // to go.
  EXPECT_EQ(cappedText(QStringLiteral("abc\nd\nf"), 6, 2), QStringLiteral("abc\nd") + QChar(0x2026));
  // The same 5 characters already fill a cap of 5, so the d gives way to the ellipsis.
  EXPECT_EQ(cappedText(QStringLiteral("abc\nd\nf"), 5, 2), QStringLiteral("abc\n") + QChar(0x2026));
  // Release notes whose lines within the line cap hold exactly the
  // character cap.
  const int shortLines = kMaxShownNotesLines - 1;
  // Each short line takes 2 characters with its line break, and the last allowed line is filled
  // with y up to the character cap. The extra line "more" then forces a cut exactly where there is
  // no room left for the ellipsis.
  const QString fullLines = QStringLiteral("x\n").repeated(shortLines) +
                            QString(kMaxShownNotesCharacters - 2 * shortLines, QLatin1Char('y')) +
                            QStringLiteral("\nmore");
  const QString notes = cappedText(fullLines, kMaxShownNotesCharacters, kMaxShownNotesLines);
  // Adding the ellipsis without taking a character away would give one too many.
  EXPECT_EQ(notes.size(), kMaxShownNotesCharacters);
  EXPECT_TRUE(notes.endsWith(QChar(0x2026)));
  // A pair of surrogates is never split.
  const QString emoji = QString::fromUtf8("ab\U0001F600");
  // The emoji takes two UTF-16 units, so the text has 4. A cap of 3 leaves room for 2 and the
  // ellipsis.
  EXPECT_EQ(cappedText(emoji, 3), QStringLiteral("ab") + QChar(0x2026));
  // The kept line fills all 4 units. Giving up one unit would leave half an emoji, so both go and
  // the result is 3 long, under its cap.
  EXPECT_EQ(cappedText(emoji + QStringLiteral("\nc"), 4, 1), QStringLiteral("ab") + QChar(0x2026));
}

// Follows one user's check through all its results: the request, the alert, the stored record, the
// inline message, the banner and the time of the check.
TEST_F(UpdateCheckerTest, newerVersionIsOfferedThroughTheUpdateAlert) {
  server.respondJson(answer("1.3.0", R"(,"releaseNotes":"Faster meters.")"));
  check(true);
  ASSERT_EQ(server.requestCount(), 1);
  EXPECT_TRUE(server.lastRequestHead().startsWith("GET /v1/app/version HTTP/1.1"));
  ASSERT_EQ(alerts.updates.size(), 1u);
  EXPECT_EQ(alerts.updates[0].message, QString::fromUtf8("Update Available \u2014 Tandrel 1.3.0"));
  // Notes follow the fixed sentence after a blank line.
  EXPECT_EQ(alerts.updates[0].informative,
            QStringLiteral("Tandrel 1.3.0 is available (you are currently running 1.2.0).\n\nFaster meters."));
  EXPECT_TRUE(alerts.statuses.empty());
  ASSERT_TRUE(checker->availableUpdate());
  EXPECT_EQ(checker->availableUpdate()->downloadUrl, QStringLiteral("https://example.org/tandrel-1.3.0.tar.xz"));
  EXPECT_EQ(checker->inlineStatusMessage(), QStringLiteral("Tandrel 1.3.0 is available."));
  EXPECT_FALSE(checker->isChecking());
  EXPECT_FALSE(checker->isBannerDismissed());
  EXPECT_EQ(storedLastCheck(), kStart);
  EXPECT_TRUE(opened.empty()) << "\"Later\" opens nothing";
}

// An answer that is not newer must also take back what an earlier check found, so each round first
// makes an update known and dismisses its banner.
TEST_F(UpdateCheckerTest, sameOrOlderVersionIsUpToDate) {
  for (const char* latest : {"1.2.0", "1.2", "1.1.9"}) {
    server.respondJson(answer("9.0.0"));
    check(false);  // an update is known and the banner shown
    checker->dismissBanner();
    // Moves time on between the two checks, so that the stored time shows the second one was
    // recorded too.
    clock += 1;
    alerts.statuses.clear();
    server.respondJson(answer(latest));
    check(true);
    EXPECT_FALSE(checker->availableUpdate()) << latest;
    EXPECT_FALSE(checker->isBannerDismissed()) << latest;
    const QString upToDate = QStringLiteral("You're up to date. Tandrel 1.2.0 is the latest version.");
    EXPECT_EQ(checker->inlineStatusMessage(), upToDate);
    ASSERT_EQ(alerts.statuses.size(), 1u) << latest;
    EXPECT_EQ(alerts.statuses[0], upToDate);
    EXPECT_EQ(storedLastCheck(), clock);
    // The clock moved by only 1 s, so without this the automatic check at the start of the next
    // round would be throttled.
    testing::clearUserDefaults();
  }
}

// An automatic check that finds nothing new must not interrupt the user, but the inline message is
// brought up to date.
TEST_F(UpdateCheckerTest, automaticUpToDateCheckUpdatesTheMessageWithoutAlert) {
  server.respondJson(answer("1.2.0"));
  check(false);
  EXPECT_EQ(checker->inlineStatusMessage(),
            QStringLiteral("You're up to date. Tandrel 1.2.0 is the latest version."));
  EXPECT_TRUE(alerts.statuses.empty());
}

// Each failing response is met twice, first by an automatic check and then by a user's check, with
// an update already known. Neither may lose that update or show its dismissed banner again.
TEST_F(UpdateCheckerTest, failedChecksReportOnlyToTheUserAndKeepTheKnownUpdate) {
  struct Case {
    LocalHttpServer::Response response;
    const char* message;
  };
  // The first row carries a well-formed answer with a newer version under status 500, which shows
  // that the status decides before the body is read. HTTP errors share one general message, while
  // a bad body adds the decoder's own error text.
  const Case cases[] = {
      {{500, answer("2.0"), false},
       "Could not reach the update server right now. Please try again later."},
      {{404, "", false}, "Could not reach the update server right now. Please try again later."},
      {{200, "{\"latestVersion\":", false}, "Unable to check for updates: The server's answer is not valid JSON."},
      {{200, R"({"latestVersion":"2.0"})", false},
       "Unable to check for updates: The server's answer is not valid (downloadUrl: required key missing or null)."},
      {{200, R"({"latestVersion":"nightly","downloadUrl":"https://example.org/a"})", false},
       "Unable to check for updates: The server's answer names no version number."},
  };
  for (const Case& c : cases) {
    testing::clearUserDefaults();
    server.respondJson(answer("1.5.0"));
    check(true);
    ASSERT_TRUE(checker->availableUpdate());
    checker->dismissBanner();
    const double lastCheck = storedLastCheck();
    // More than the 14400 s of the throttle, so the automatic check below really reaches the
    // server.
    clock += 20000;
    alerts.statuses.clear();

    server.respond(c.response);
    check(false);
    EXPECT_TRUE(alerts.statuses.empty()) << c.message;
    // The failed automatic check leaves the earlier message in place.
    EXPECT_EQ(checker->inlineStatusMessage(), QStringLiteral("Tandrel 1.5.0 is available."));

    check(true);
    EXPECT_EQ(checker->inlineStatusMessage(), QString::fromUtf8(c.message));
    ASSERT_EQ(alerts.statuses.size(), 1u) << c.message;
    EXPECT_EQ(alerts.statuses[0], QString::fromUtf8(c.message));
    ASSERT_TRUE(checker->availableUpdate()) << c.message;
    EXPECT_EQ(checker->availableUpdate()->latestVersion, QStringLiteral("1.5.0"));
    EXPECT_TRUE(checker->isBannerDismissed());
    // Storing it would put off the next automatic attempt for four hours after a passing fault.
    EXPECT_EQ(storedLastCheck(), lastCheck) << "a failed check stores no time";
    EXPECT_FALSE(checker->isChecking());
  }
}

TEST_F(UpdateCheckerTest, silentServerTimesOut) {
  // Short enough to run out well within the wait in check().
  checker->settings().requestTimeout = 200ms;
  // With the last field set, the request arrives, as the count below shows, but no answer comes
  // back.
  server.respond({200, {}, true});
  check(true);
  EXPECT_EQ(server.requestCount(), 1);
  ASSERT_EQ(alerts.statuses.size(), 1u);
  EXPECT_EQ(alerts.statuses[0], QStringLiteral("Unable to check for updates: The request timed out."));
  EXPECT_EQ(storedLastCheck(), 0.0);
}

TEST_F(UpdateCheckerTest, unreachableServerIsATransportError) {
  quint16 closedPort = 0;
  {
    // Borrows a port from a second server and gives it up at the end of the block, so that nobody
    // should be listening there.
    LocalHttpServer gone;
    closedPort = QUrl(gone.baseUrl()).port();
  }
  // A loopback address passes the address check, so the failure has to come from the connection
  // itself.
  checker->settings().serverBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(closedPort);
  check(true);
  ASSERT_EQ(alerts.statuses.size(), 1u);
  EXPECT_TRUE(alerts.statuses[0].startsWith(QStringLiteral("Unable to check for updates: ")));
  // The reason behind the prefix comes from the network layer and differs between systems, so the
  // test only asks that there is one.
  EXPECT_GT(alerts.statuses[0].size(), QStringLiteral("Unable to check for updates: ").size());
}

// The address is checked before anything else starts. The completion callback must still run on
// this short path, or check() would wait in vain.
TEST_F(UpdateCheckerTest, invalidServerAddressIsReportedWithoutARequest) {
  for (const char* base : {"http://updates.example.org", "ftp://127.0.0.1", "", "not a url"}) {
    alerts.statuses.clear();
    checker->settings().serverBaseUrl = QString::fromLatin1(base);
    bool sawChecking = false;
    // Watches the signal, because isChecking() alone would miss a state that went on and off again
    // within the call.
    auto watch = QObject::connect(checker.get(), &UpdateChecker::isCheckingChanged,
                                  [&] { sawChecking = true; });
    check(false);
    EXPECT_TRUE(alerts.statuses.empty()) << base;
    check(true);
    // The lambda refers to a variable of this round, so the connection must not outlive it.
    QObject::disconnect(watch);
    ASSERT_EQ(alerts.statuses.size(), 1u) << base;
    EXPECT_EQ(alerts.statuses[0], QStringLiteral("Invalid update server URL."));
    EXPECT_EQ(checker->inlineStatusMessage(), QStringLiteral("Invalid update server URL."));
    EXPECT_FALSE(sawChecking) << base;
  }
  EXPECT_EQ(server.requestCount(), 0);
}

// Only the automatic check asks how long ago the last one was. Both kinds store their time, so a
// user's check also starts the four hours anew.
TEST_F(UpdateCheckerTest, automaticChecksAreThrottledForFourHours) {
  server.respondJson(answer("1.2.0"));
  // 3600 s is well under the 14400 s that must pass.
  storeLastCheck(kStart - 3600);
  check(false);
  EXPECT_EQ(server.requestCount(), 0) << "an hour ago";
  check(true);
  EXPECT_EQ(server.requestCount(), 1) << "the user's check is never throttled";
  EXPECT_EQ(storedLastCheck(), kStart);

  // One second short of the interval is still throttled, and exactly 14400 s is enough.
  clock = kStart + 14399;
  check(false);
  EXPECT_EQ(server.requestCount(), 1);
  clock = kStart + 14400;
  check(false);
  EXPECT_EQ(server.requestCount(), 2);
}

// With the stored time three days ahead, the elapsed time is -259200 s. Simply asking whether it
// has reached 14400 s would block automatic checks until the clock caught up.
TEST_F(UpdateCheckerTest, lastCheckInTheFutureCountsAsExpired) {
  server.respondJson(answer("1.2.0"));
  storeLastCheck(kStart + 3 * 86400.0);  // the clock was set back
  check(false);
  EXPECT_EQ(server.requestCount(), 1);
  // The time is replaced by the present one, after which the throttle works as usual.
  EXPECT_EQ(storedLastCheck(), kStart);
}

// Skipping is remembered as one version text in the user defaults. It silences the alert for that
// version alone and neither stops the requests nor drops the known update.
TEST_F(UpdateCheckerTest, skippedVersionDismissesTheBannerOfAutomaticChecksOnly) {
  server.respondJson(answer("1.4.0"));
  alerts.choice = UpdateAlerts::Choice::skip;
  check(true);
  ASSERT_EQ(alerts.updates.size(), 1u);
  EXPECT_EQ(UserDefaults().value(UpdateChecker::skippedVersionDefaultsKey()).toString(),
            QStringLiteral("1.4.0"));
  EXPECT_TRUE(checker->isBannerDismissed());
  ASSERT_TRUE(checker->availableUpdate()) << "skipping keeps the known update";

  alerts.choice = UpdateAlerts::Choice::later;
  // Past the throttle, so the missing alert below is due to the skipped version and not to a check
  // that never ran.
  clock += 20000;
  check(false);
  EXPECT_EQ(server.requestCount(), 2);
  EXPECT_EQ(alerts.updates.size(), 1u) << "no alert for the skipped version";
  EXPECT_TRUE(checker->isBannerDismissed());

  // The clock stands still here, which a user's check does not mind.
  check(true);
  EXPECT_EQ(alerts.updates.size(), 2u) << "the user's check shows it";

  server.respondJson(answer("1.5.0"));
  clock += 20000;
  check(false);
  EXPECT_EQ(alerts.updates.size(), 3u) << "another version is offered again";
  EXPECT_FALSE(checker->isBannerDismissed());
}

// A dismissal belongs to the version that was on show. The same version announced again leaves the
// banner away, and a different one brings it back.
TEST_F(UpdateCheckerTest, repeatedAnswerKeepsADismissedBannerDismissed) {
  server.respondJson(answer("1.4.0"));
  check(true);
  checker->dismissBanner();
  check(true);
  EXPECT_TRUE(checker->isBannerDismissed());
  server.respondJson(answer("1.4.1"));
  check(true);
  EXPECT_FALSE(checker->isBannerDismissed());
}

// Addresses reach the opener from the alert's download choice and from openDownloadPage(), and
// both ways are tried here.
TEST_F(UpdateCheckerTest, downloadOpensOnlyHttpsAddresses) {
  checker->openDownloadPage();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl(kFallback)) << "no update known: the fallback page";

  alerts.choice = UpdateAlerts::Choice::download;
  server.respondJson(answer("1.4.0"));
  check(true);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], QUrl(QStringLiteral("https://example.org/tandrel-1.4.0.tar.xz")));

  // These addresses were already replaced when the answer was decoded, so the stored record holds
  // the fallback page and not the address that was sent.
  for (const char* address : {"file:///home/user/.bashrc", "javascript:alert(document.cookie)"}) {
    server.respondJson(QByteArray(R"({"latestVersion":"1.4.0","downloadUrl":")") + address + "\"}");
    opened.clear();
    check(true);
    ASSERT_EQ(opened.size(), 1u) << address;
    EXPECT_EQ(opened[0], QUrl(kFallback)) << address;
    EXPECT_EQ(checker->availableUpdate()->downloadUrl, kFallback);
  }

  // A fallback page that is not https is not opened either.
  checker->settings().fallbackDownloadPageUrl = QStringLiteral("file:///etc/passwd");
  // The known update still holds an https address. An answer that is not newer removes it, so that
  // openDownloadPage() has only the changed fallback left.
  server.respondJson(answer("1.2.0"));
  check(true);
  ASSERT_FALSE(checker->availableUpdate());
  opened.clear();
  checker->openDownloadPage();
  EXPECT_TRUE(opened.empty());
}

// Texts from the server are passed to the alert as they came, with markup neither removed nor
// interpreted, and only their length is limited.
TEST_F(UpdateCheckerTest, notesAndVersionsAreCappedAndLeftLiteral) {
  const QByteArray notes = "<b>bold</b> <a href='file:///etc'>link</a>";
  server.respondJson(QByteArray(R"({"latestVersion":"1.3.0<img src=x>","downloadUrl":"https://e.org/a","releaseNotes":")") +
                     notes + "\"}");
  check(true);
  ASSERT_EQ(alerts.updates.size(), 1u);
  EXPECT_EQ(alerts.updates[0].message, QString::fromUtf8("Update Available \u2014 Tandrel 1.3.0<img src=x>"));
  EXPECT_TRUE(alerts.updates[0].informative.endsWith(QString::fromUtf8(notes)));

  // 204 characters in all. The last number is too big and reads as 0, but 1.3 against 1.2 has
  // decided the matter before it.
  const QByteArray longVersion = "1.3." + QByteArray(200, '7');
  const QByteArray longNotes = QByteArray(5000, 'n');
  server.respondJson("{\"latestVersion\":\"" + longVersion +
                     R"(","downloadUrl":"https://e.org/a","releaseNotes":")" + longNotes + "\"}");
  check(true);
  ASSERT_EQ(alerts.updates.size(), 2u);
  // The fixed words take 27 characters, which leaves at most 33 for the version.
  EXPECT_LE(alerts.updates[1].message.size(), 60);
  EXPECT_LE(alerts.updates[1].informative.size(), 1400);
  EXPECT_LE(checker->inlineStatusMessage().size(), 60);
  EXPECT_EQ(checker->availableUpdate()->latestVersion, QString::fromLatin1(longVersion))
      << "the record keeps the whole version";
}

// The blank line belongs to the notes and is added only when there are some to show.
TEST_F(UpdateCheckerTest, emptyOrNullNotesLeaveNoBlankLine) {
  for (const char* extra : {R"(,"releaseNotes":"")", R"(,"releaseNotes":null)", ""}) {
    alerts.updates.clear();
    server.respondJson(answer("1.3.0", extra));
    check(true);
    ASSERT_EQ(alerts.updates.size(), 1u);
    EXPECT_EQ(alerts.updates[0].informative,
              QStringLiteral("Tandrel 1.3.0 is available (you are currently running 1.2.0)."));
  }
}

// Only one check runs at a time, and it lasts until its alert is answered, not just until the
// reply is in.
TEST_F(UpdateCheckerTest, aCheckAskedForWhileAnAlertIsOpenDoesNothing) {
  alerts.hold = true;
  server.respondJson(answer("1.3.0"));
  checker->checkForUpdates(false);
  // Waits for the alert instead of the end, since the held answer keeps the check from ending.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bool(alerts.pendingUpdate); }, 5000));
  EXPECT_TRUE(checker->isChecking());

  bool secondDone = false;
  checker->checkForUpdates(true, [&] { secondDone = true; });
  // The refused check still calls its callback, and does so before checkForUpdates returns.
  EXPECT_TRUE(secondDone);
  EXPECT_EQ(server.requestCount(), 1);
  EXPECT_EQ(alerts.updates.size(), 1u);
  EXPECT_TRUE(alerts.statuses.empty());

  // Answering ends the check within this call, so no further wait is needed.
  alerts.pendingUpdate(UpdateAlerts::Choice::later);
  EXPECT_FALSE(checker->isChecking());
}

TEST_F(UpdateCheckerTest, userCheckShowsCheckingWhileTheRequestRuns) {
  server.respondJson(answer("1.2.0"));
  std::vector<QString> messages;
  QObject::connect(checker.get(), &UpdateChecker::inlineStatusMessageChanged,
                   [&] { messages.push_back(checker->inlineStatusMessage()); });
  bool done = false;
  checker->checkForUpdates(true, [&] { done = true; });
  // The state changes within the call, before the event loop has had a chance to run.
  EXPECT_TRUE(checker->isChecking());
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
  // One message at the start and one with the result, with nothing in between.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], QStringLiteral("Checking for updates..."));
}

// Real time drives the timer at a short interval, while the throttle follows the stepped clock, so
// four hours pass without waiting. The hook below adds 4 s to that clock at each request.
TEST_F(UpdateCheckerTest, periodicTimerChecksEveryIntervalDespiteTheLaunchCheck) {
  checker->settings().periodicInterval = 50ms;
  server.respondJson(answer("1.2.0"));
  // The launch check's answer arrives a few seconds after the timer started.
  server.onRequest([this] { clock += 4; });
  bool launchDone = false;
  checker->checkForUpdatesOnLaunch([&] { launchDone = true; });
  ASSERT_TRUE(checker->hasPeriodicTimer());
  ASSERT_TRUE(QTest::qWaitFor([&] { return launchDone; }, 5000));
  EXPECT_EQ(server.requestCount(), 1);
  // The time stored is that of the finished check, 4 s after it began.
  EXPECT_EQ(storedLastCheck(), kStart + 4);

  checker->checkForUpdatesOnLaunch();  // a second launch call adds no timer
  EXPECT_EQ(server.requestCount(), 1) << "throttled";

  // Long enough for about four firings of the 50 ms timer.
  QTest::qWait(200);  // firings at the same time are throttled
  EXPECT_EQ(server.requestCount(), 1);

  // The timer's first firing, 4 hours after it started: the launch check's
  // time is 4 s younger than that, and the firing still checks.
  clock = kStart + UpdateChecker::kThrottleSeconds;
  // Only 14396 s lie between the stored time and the clock here, so the usual rule would refuse
  // the check and the timer would lose a whole interval.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.requestCount() == 2; }, 5000));
  // The request is counted before its answer has been handled, so the end of the check needs its
  // own wait.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !checker->isChecking(); }, 5000));
  // The same moment is no reason for another check outside the timer.
  check(false);
  EXPECT_EQ(server.requestCount(), 2);

  // A user's check an hour before the next firing still holds the timer off.
  clock += UpdateChecker::kThrottleSeconds - 3600;
  // Stored at 25208 s after the start, counting the 4 s that the request adds.
  check(true);
  EXPECT_EQ(server.requestCount(), 3);
  clock += 3600;
  // The clock is now 14404 s past the timer's own last check but only 3600 s past the user's, and
  // it is the latter that counts.
  QTest::qWait(200);
  EXPECT_EQ(server.requestCount(), 3);
  EXPECT_TRUE(alerts.updates.empty());
}

}  // namespace
}  // namespace tandrel

// Alerts and the browser are replaced by recorders, so an application object without a user
// interface is enough. One is needed for the event loop that timers and network replies depend on.
int main(int argc, char** argv) {
  return tandrel::testing::runShellTests<QCoreApplication>(argc, argv);
}
