// The shell's views on the offscreen platform: the user agreement in its two
// roles, the help guide and the update alerts. Each view also renders a PNG
// into the build tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QTest>
#include <vector>

#include "LocalHttpServer.h"
#include "ShellTestMain.h"
#include "shell/EULAStore.h"
#include "shell/EULAView.h"
#include "shell/HowToGuideView.h"
#include "shell/MessageBoxUpdateAlerts.h"
#include "shell/UpdateChecker.h"
#include "shell/UserDefaults.h"
#include "widgets/StudioFonts.h"

namespace tandrel {
namespace {

// Overwrites an earlier image of the same name. The directory macro must expand to a string
// literal, since it is joined to "/" at compile time. A failed save marks the test as failed but
// lets it run on.
void saveScreenshot(QWidget& widget, const QString& name) {
  QDir().mkpath(QStringLiteral(TANDREL_SCREENSHOT_DIR));
  const QString path = QStringLiteral(TANDREL_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
  EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
}

// The assertion returns only from this helper, so a caller carries on after a window that never
// appeared, with the failure already recorded. Tests that must stop at that point assert on the
// wait themselves.
void showAndWait(QWidget& widget) {
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

// The labels of a view showing exactly `text`.
QLabel* labelWithText(QWidget& view, const QString& text) {
  // The search covers children at all depths and compares the whole string, case included. A null
  // result means no such label, which some tests expect.
  for (QLabel* label : view.findChildren<QLabel*>()) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

// The text is compared as set on the button, before Qt interprets ampersands: a button drawn as "I
// Agree & Continue" is found only as "I Agree && Continue".
QPushButton* buttonWithText(QWidget& view, const QString& text) {
  for (QPushButton* button : view.findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

// Wrapped labels are given the height their text needs at their width.
void expectNoLabelCutShort(QWidget& view) {
  // Call this only on a view already shown: labels that are not visible are skipped, so a hidden
  // view would pass without one comparison. For example, a label laid out 40 pixels high whose
  // text needs 60 at its width fails.
  for (QLabel* label : view.findChildren<QLabel*>()) {
    if (!label->isVisible() || !label->wordWrap()) continue;
    EXPECT_GE(label->height(), label->heightForWidth(label->width()))
        << label->text().left(40).toStdString();
  }
}

// An invalid QVariant stands for "nothing stored" and removes the key, which is a different state
// from storing an empty string. The sync writes the change out before the code under test reads it
// through its own object.
void storeAcceptedVersion(const QVariant& value) {
  UserDefaults defaults;
  if (value.isValid()) {
    defaults.setValue(EULAStore::defaultsKey(), value);
  } else {
    defaults.remove(EULAStore::defaultsKey());
  }
  defaults.sync();
}

// Reads through a fresh object on each call. The result is an invalid QVariant when the key is
// absent, which is how tests check that nothing was stored.
QVariant storedAcceptedVersion() { return UserDefaults().value(EULAStore::defaultsKey()); }

class ShellViewTest : public ::testing::Test {
 protected:
  // Inside this namespace, testing means tandrel::testing; GoogleTest's own namespace therefore
  // needs the leading colons in the base class above. Clearing here keeps an acceptance stored by
  // one test from reaching the next.
  void SetUp() override { testing::clearUserDefaults(); }
};

TEST_F(ShellViewTest, agreementIsAcceptedOnlyForTheCurrentVersionText) {
  // The cases below are spelled around this value, so a new agreement version fails here first and
  // shows that the table needs updating too.
  EXPECT_EQ(EULAStore::currentVersion(), QStringLiteral("1.0"));
  struct Case {
    QVariant stored;
    bool accepted;
  };
  // The match is exact text, with no trimming and no reading as a number: "1.0.0" and "1" do not
  // count as "1.0", nor does a stray space on either side. The last two rows tell an empty value
  // from a missing key.
  const Case cases[] = {
      {QStringLiteral("1.0"), true},    {QStringLiteral("1.0.0"), false},
      {QStringLiteral("1.0 "), false},  {QStringLiteral(" 1.0"), false},
      {QStringLiteral("1"), false},     {QStringLiteral(""), false},
      {QVariant(), false},
  };
  for (const Case& c : cases) {
    storeAcceptedVersion(c.stored);
    EXPECT_EQ(EULAStore::isAccepted(), c.accepted) << "'" << c.stored.toString().toStdString() << "'";
  }
  // The last case removed the key, so the acceptance checked below can only come from this call.
  EULAStore::accept();
  EXPECT_EQ(storedAcceptedVersion().toString(), QStringLiteral("1.0"));
  EXPECT_TRUE(EULAStore::isAccepted());
}

TEST_F(ShellViewTest, gateCannotBeDismissedAndAgreeingStoresThenCallsThenCloses) {
  // An earlier version is stored rather than none, so the checks below can tell "left untouched"
  // from "removed" as well as from "accepted".
  storeAcceptedVersion(QStringLiteral("0.9"));
  bool presented = true;
  std::vector<std::string> events;
  // The callback records the state at the moment it runs. "stored=yes presented=yes" therefore
  // proves that the version was already saved and that the finished signal, which clears the flag,
  // had not yet been sent.
  EULAView gate(true, [&] {
    events.push_back(std::string("accept stored=") + (EULAStore::isAccepted() ? "yes" : "no") +
                     " presented=" + (presented ? "yes" : "no"));
  });
  QObject::connect(&gate, &QDialog::finished, [&](int) {
    presented = false;
    events.push_back("finished");
  });
  // Replaces the quit action, so that an unexpected quit shows up in the event list instead of
  // ending the test program.
  gate.setQuitAction([&] { events.push_back("quit"); });
  gate.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&gate));

  EXPECT_EQ(gate.closeButton(), nullptr);
  EXPECT_FALSE(buttonWithText(gate, QStringLiteral("Close")));
  ASSERT_TRUE(gate.agreeButton());
  ASSERT_TRUE(gate.declineButton());
  // In a button text Qt takes a single ampersand as a shortcut marker; the doubled one is drawn as
  // one.
  EXPECT_EQ(gate.agreeButton()->text(), QStringLiteral("I Agree && Continue"));
  EXPECT_EQ(gate.declineButton()->text(), QStringLiteral("Decline && Quit"));
  EXPECT_FALSE(gate.windowFlags() & Qt::WindowCloseButtonHint);

  // Escape and a window close are separate ways out of a dialog, so both are tried. close()
  // returns false when the widget refuses, and handling pending events afterwards brings out a
  // close that was merely postponed.
  QTest::keyClick(&gate, Qt::Key_Escape);
  EXPECT_FALSE(gate.close());
  QApplication::processEvents();
  EXPECT_TRUE(gate.isVisible());
  EXPECT_TRUE(presented);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(storedAcceptedVersion().toString(), QStringLiteral("0.9"));

  QTest::keyClick(&gate, Qt::Key_Return);  // the default button
  // Comparing the whole list checks the order and also that each step happened once, with no quit
  // among them.
  EXPECT_EQ(events, (std::vector<std::string>{"accept stored=yes presented=yes", "finished"}));
  EXPECT_FALSE(gate.isVisible());
  EXPECT_EQ(gate.result(), QDialog::Accepted);
  EXPECT_TRUE(EULAStore::isAccepted());
}

TEST_F(ShellViewTest, declineQuitsWithoutStoring) {
  storeAcceptedVersion(QStringLiteral("0.9"));
  int quits = 0;
  bool accepted = false;
  EULAView gate(true, [&] { accepted = true; });
  gate.setQuitAction([&] { ++quits; });
  showAndWait(gate);
  QTest::mouseClick(gate.declineButton(), Qt::LeftButton);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(storedAcceptedVersion().toString(), QStringLiteral("0.9"));
  EXPECT_FALSE(EULAStore::isAccepted()) << "the next launch shows the gate again";
}

TEST_F(ShellViewTest, declineByDefaultEndsTheEventLoop) {
  // No quit action is set here, so declining runs the view's built-in one.
  EULAView gate(true);
  showAndWait(gate);
  bool aboutToQuit = false;
  // The application object outlives this test while the lambda refers to a local variable, so the
  // connection is kept in order to be cut before the test returns.
  auto watch = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { aboutToQuit = true; });
  // The click has to wait until exec() is running, because a quit requested before the loop starts
  // has no effect. A zero timer fires once the loop handles events.
  QTimer::singleShot(0, gate.declineButton(), [&] { gate.declineButton()->click(); });
  QTimer safetyNet;  // ends the loop should the default action not
  safetyNet.setSingleShot(true);
  QObject::connect(&safetyNet, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  safetyNet.start(5000);
  // A normal quit returns 0. If the safety timer ends the loop after five seconds, exec() returns
  // 1 and the test fails instead of hanging.
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(aboutToQuit);
  QObject::disconnect(watch);
  EXPECT_FALSE(storedAcceptedVersion().isValid());
}

TEST_F(ShellViewTest, acceptingWithoutAnActionStillStoresAndCloses) {
  // The accept callback is left out, so agreeing must cope with having nothing to call.
  EULAView gate(true);
  showAndWait(gate);
  QTest::mouseClick(gate.agreeButton(), Qt::LeftButton);
  EXPECT_TRUE(EULAStore::isAccepted());
  EXPECT_FALSE(gate.isVisible());
}

TEST_F(ShellViewTest, readerClosesWithCloseOrEscapeAndStoresNothing) {
  for (bool byEscape : {false, true}) {
    bool presented = true;
    EULAView reader(false);
    QObject::connect(&reader, &QDialog::finished, [&] { presented = false; });
    reader.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&reader));
    EXPECT_EQ(reader.agreeButton(), nullptr);
    EXPECT_EQ(reader.declineButton(), nullptr);
    ASSERT_TRUE(reader.closeButton());
    EXPECT_FALSE(buttonWithText(reader, QStringLiteral("I Agree && Continue")));

    // Push buttons in a QDialog react to Return by default, so this would close the reader if its
    // Close button kept that behavior.
    QTest::keyClick(&reader, Qt::Key_Return);  // no default action
    EXPECT_TRUE(reader.isVisible());
    if (byEscape) {
      QTest::keyClick(&reader, Qt::Key_Escape);
    } else {
      QTest::mouseClick(reader.closeButton(), Qt::LeftButton);
    }
    EXPECT_FALSE(presented);
    EXPECT_FALSE(reader.isVisible());
    EXPECT_FALSE(storedAcceptedVersion().isValid());
  }
}

TEST_F(ShellViewTest, agreementShowsItsEightSectionsInFullAndRendersBothRoles) {
  const char* titles[] = {"1. Grant of License",
                          "2. Restrictions",
                          "3. No Guarantee of Updates or Ongoing Compatibility",
                          "4. Ownership",
                          "5. Termination",
                          "6. Disclaimer of Warranties",
                          "7. Limitation of Liability",
                          "8. Governing Law"};
  const auto sections = EULAView::sections();
  ASSERT_EQ(sections.size(), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(sections[i].first, QString::fromLatin1(titles[i]));
    // The length limit catches a section whose body is missing or reduced to a stub; the exact
    // wording is not checked.
    EXPECT_GT(sections[i].second.size(), 200) << titles[i];
    EXPECT_FALSE(sections[i].second.contains(QLatin1String("macOS"))) << titles[i];
  }
  for (bool gate : {true, false}) {
    EULAView view(gate);
    showAndWait(view);
    // Both roles must have the same size, although their buttons differ.
    EXPECT_EQ(view.size(), QSize(580, 500));
    for (const auto& [title, body] : sections) {
      EXPECT_TRUE(labelWithText(view, title)) << title.toStdString();
      // Finding the entire body as the text of one label shows that the section is neither
      // shortened nor split.
      EXPECT_TRUE(labelWithText(view, body)) << title.toStdString();
    }
    EXPECT_TRUE(labelWithText(view, QStringLiteral("End User License Agreement")));
    expectNoLabelCutShort(view);
    saveScreenshot(view, gate ? QStringLiteral("eula-gate") : QStringLiteral("eula-reader"));
    if (gate) {
      auto* area = view.findChild<QScrollArea*>();
      ASSERT_TRUE(area);
      // Scrolls to the end so that the second image shows the last sections, which the first one
      // may not reach.
      area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
      saveScreenshot(view, QStringLiteral("eula-gate-end"));
    }
  }
}

TEST_F(ShellViewTest, guideWithoutActionHasNoLaunchRow) {
  // Without a callback there is nothing to launch, so both accessors must return null and the
  // buttons must not exist.
  HowToGuideView guide;
  showAndWait(guide);
  EXPECT_EQ(guide.teamsPresetButton(), nullptr);
  EXPECT_EQ(guide.zoomPresetButton(), nullptr);
  EXPECT_FALSE(buttonWithText(guide, QStringLiteral("Launch Zoom Preset...")));
  // The steps' "->" are drawn as typed, not joined into an arrow glyph.
  int arrows = 0;
  for (QLabel* label : guide.findChildren<QLabel*>()) {
    if (!label->text().contains(QStringLiteral("->"))) continue;
    ++arrows;
    EXPECT_TRUE(label->font().styleStrategy() & QFont::PreferNoShaping) << label->text().toStdString();
  }
  // Without this count, the loop would pass even if no label contained an arrow.
  EXPECT_GT(arrows, 0);
  saveScreenshot(guide, QStringLiteral("guide-without-presets"));
}

TEST_F(ShellViewTest, guideClosesWithDoneOrEscapeAndOpensNoPreset) {
  for (bool byEscape : {false, true}) {
    int opened = 0;
    bool presented = true;
    // The counter stays at zero when closing the guide by either route never calls the launch
    // callback.
    HowToGuideView guide([&](PresetGuideKind) { ++opened; });
    QObject::connect(&guide, &QDialog::finished, [&] { presented = false; });
    guide.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&guide));
    QTest::keyClick(&guide, Qt::Key_Return);
    EXPECT_TRUE(presented) << "Return does nothing";
    if (byEscape) {
      QTest::keyClick(&guide, Qt::Key_Escape);
    } else {
      QTest::mouseClick(guide.doneButton(), Qt::LeftButton);
    }
    EXPECT_FALSE(presented);
    EXPECT_EQ(opened, 0);
  }
}

TEST_F(ShellViewTest, guideLaunchButtonsCloseBeforeHandingOverTheKind) {
  for (PresetGuideKind kind : PresetGuideKind::allCases()) {
    bool presented = true;
    std::vector<std::pair<PresetGuideKind, bool>> calls;
    // Stores the flag's value at call time. Here the order is the reverse of the agreement's: the
    // guide finishes first and then calls back, so the expected value is false.
    HowToGuideView guide([&](PresetGuideKind k) { calls.emplace_back(k, presented); });
    QObject::connect(&guide, &QDialog::finished, [&] { presented = false; });
    guide.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&guide));
    ASSERT_TRUE(guide.teamsPresetButton());
    ASSERT_TRUE(guide.zoomPresetButton());
    // Any kind other than teams presses the Zoom button, so a kind added later fails the
    // comparison below until it gets its own button here.
    QTest::mouseClick(kind == PresetGuideKind::teams ? guide.teamsPresetButton() : guide.zoomPresetButton(),
                      Qt::LeftButton);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, kind);
    EXPECT_FALSE(calls[0].second) << "the guide's flag is already false";
    EXPECT_FALSE(guide.isVisible());
  }
}

TEST_F(ShellViewTest, guideShowsItsTextsLiterallyAtAFixedSize) {
  // An empty action is enough to make the guide build its launch row, so the size and screenshots
  // include it.
  HowToGuideView guide([](PresetGuideKind) {});
  showAndWait(guide);
  EXPECT_EQ(guide.size(), QSize(740, 650));
  for (const char* text :
       {"How to Use Tandrel", "How to EQ Your Microphone for Teams / Zoom", "1. Mic Input",
        "4. Teams / Zoom Mic", "Verify the Virtual CoreAudio Driver is Active",
        "Select Your Virtual Device in Teams or Zoom", "Exact Plugin I/O & '+' Duplicate",
        "Presets, Latency Pill, & Performance", "Wiring, Duplication, & Plugin Channel Scaling",
        "Tandrel by Velmora Audio \u2022 Signal routing, plugin processing & CoreAudio virtual devices"}) {
    EXPECT_TRUE(labelWithText(guide, QString::fromUtf8(text))) << text;
  }
  // A detail holding "<5 ms" and "&" is plain text, not markup.
  QLabel* lipSync = nullptr;
  for (QLabel* label : guide.findChildren<QLabel*>()) {
    if (label->text().contains(QLatin1String("(<5 ms RTL)"))) lipSync = label;
  }
  ASSERT_TRUE(lipSync);
  // With Qt's automatic format, a text containing "<" may be taken for markup and lose characters,
  // so the format must be set explicitly.
  EXPECT_EQ(lipSync->textFormat(), Qt::PlainText);
  for (int n = 1; n <= 6; ++n) {
    EXPECT_FALSE(labelWithText(guide, QString::number(n))) << "numbers are painted badges";
  }
  expectNoLabelCutShort(guide);
  saveScreenshot(guide, QStringLiteral("guide"));
  auto* area = guide.findChild<QScrollArea*>();
  ASSERT_TRUE(area);
  // A maximum of zero would mean that everything fits, and the second screenshot would then repeat
  // the first.
  EXPECT_GT(area->verticalScrollBar()->maximum(), 0) << "the cards scroll";
  area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  saveScreenshot(guide, QStringLiteral("guide-end"));
}

QLabel* informativeLabel(QMessageBox& box) {
  // This is the object name Qt itself gives the label inside a message box, not one set by this
  // program. The label exists only once an informative text has been set.
  return box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
}

TEST_F(ShellViewTest, updateAlertShowsServerTextsLiterallyAndReportsTheChoice) {
  struct Case {
    const char* button;
    UpdateAlerts::Choice choice;
  };
  for (const Case& c : {Case{"Download Update", UpdateAlerts::Choice::download},
                        Case{"Later", UpdateAlerts::Choice::later},
                        Case{"Skip This Version", UpdateAlerts::Choice::skip}}) {
    MessageBoxUpdateAlerts alerts;
    std::vector<UpdateAlerts::Choice> choices;
    // The notes hold tags and a link to a local file. They must appear as typed, so the box text,
    // the informative text and link opening are each checked below.
    const QString notes = QStringLiteral("<b>Bold</b> <a href=\"file:///etc/passwd\">notes</a>");
    alerts.showUpdate(QString::fromUtf8("Update Available \u2014 Tandrel 1.3.0"),
                      QStringLiteral("Tandrel 1.3.0 is available (you are currently running 1.0.1).\n\n") + notes,
                      [&](UpdateAlerts::Choice choice) { choices.push_back(choice); });
    QMessageBox* box = alerts.currentAlert();
    ASSERT_TRUE(box);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    QLabel* informative = informativeLabel(*box);
    ASSERT_TRUE(informative);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    EXPECT_FALSE(informative->openExternalLinks());
    EXPECT_TRUE(informative->text().endsWith(notes));
    EXPECT_EQ(box->defaultButton(), buttonWithText(*box, QStringLiteral("Download Update")));
    // The first answer at the right end, the others to its left.
    const qreal download = buttonWithText(*box, QStringLiteral("Download Update"))->x();
    const qreal later = buttonWithText(*box, QStringLiteral("Later"))->x();
    const qreal skip = buttonWithText(*box, QStringLiteral("Skip This Version"))->x();
    EXPECT_LT(skip, later);
    EXPECT_LT(later, download);
    // The box looks the same in all three rounds, so one image is enough.
    if (c.choice == UpdateAlerts::Choice::later) {
      saveScreenshot(*box, QStringLiteral("update-alert"));
    }
    QPushButton* button = buttonWithText(*box, QString::fromLatin1(c.button));
    ASSERT_TRUE(button) << c.button;
    QTest::mouseClick(button, Qt::LeftButton);
    // The choice must have arrived by the time the click returns, and exactly once.
    EXPECT_EQ(choices, std::vector<UpdateAlerts::Choice>{c.choice}) << c.button;
    QApplication::processEvents();
  }
}

TEST_F(ShellViewTest, updateAlertEscapeMeansLater) {
  MessageBoxUpdateAlerts alerts;
  std::vector<UpdateAlerts::Choice> choices;
  alerts.showUpdate(QStringLiteral("Update Available"), QStringLiteral("x"),
                    [&](UpdateAlerts::Choice choice) { choices.push_back(choice); });
  ASSERT_TRUE(QTest::qWaitForWindowExposed(alerts.currentAlert()));
  // Escape must still produce an answer, otherwise the caller would wait for a choice that never
  // comes.
  QTest::keyClick(alerts.currentAlert(), Qt::Key_Escape);
  EXPECT_EQ(choices, std::vector<UpdateAlerts::Choice>{UpdateAlerts::Choice::later});
}

TEST_F(ShellViewTest, userCheckRunsThroughTheMessageBoxes) {
  testing::LocalHttpServer server;
  // The delimiter J is needed because the download address contains a parenthesis followed by a
  // quote, which would end a plain raw string. The \n stays as two characters here and becomes a
  // line break only when the JSON is parsed, which is why the expected text below has a real one.
  server.respondJson(R"J({"latestVersion":"1.3.0","downloadUrl":"javascript:alert(1)",)J"
                     R"J("releaseNotes":"<h1>Big</h1>\n<script>x()</script>"})J");
  MessageBoxUpdateAlerts alerts;
  std::vector<QUrl> opened;
  UpdateCheckerSettings settings;
  settings.serverBaseUrl = server.baseUrl();
  // The server's download address is not a web page, so this is the address expected to open when
  // the user chooses to download.
  settings.fallbackDownloadPageUrl = QStringLiteral("https://example.org/download");
  settings.currentVersion = QStringLiteral("1.0.1");
  UpdateChecker checker(settings, &alerts, [&](const QUrl& url) { opened.push_back(url); });

  bool done = false;
  checker.checkForUpdates(true, [&] { done = true; });
  // The reply arrives through the event loop, so the alert appears some time after the call
  // returns; the wait handles events for up to five seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return alerts.currentAlert() != nullptr; }, 5000));
  QMessageBox* box = alerts.currentAlert();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
  EXPECT_TRUE(checker.isChecking()) << "the check lasts while its alert is open";
  EXPECT_EQ(box->text(), QString::fromUtf8("Update Available \u2014 Tandrel 1.3.0"));
  EXPECT_TRUE(informativeLabel(*box)->text().endsWith(QStringLiteral("<h1>Big</h1>\n<script>x()</script>")));
  saveScreenshot(*box, QStringLiteral("update-alert-html-notes"));
  QTest::mouseClick(buttonWithText(*box, QStringLiteral("Download Update")), Qt::LeftButton);
  // Answering the alert is what completes the check, so the callback has run and the checker is
  // idle as soon as the click returns.
  EXPECT_TRUE(done);
  EXPECT_FALSE(checker.isChecking());
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QStringLiteral("https://example.org/download"))});

  // Up to date: the status alert.
  server.respondJson(R"({"latestVersion":"1.0.1","downloadUrl":"https://example.org/a"})");
  done = false;
  checker.checkForUpdates(true, [&] { done = true; });
  // The first alert may still be reported as current, so the wait compares against its pointer and
  // goes on until a different box appears.
  ASSERT_TRUE(QTest::qWaitFor([&] { return alerts.currentAlert() && alerts.currentAlert() != box; }, 5000));
  box = alerts.currentAlert();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
  EXPECT_EQ(box->text(), QStringLiteral("Tandrel Updates"));
  EXPECT_EQ(informativeLabel(*box)->text(),
            QStringLiteral("You're up to date. Tandrel 1.0.1 is the latest version."));
  saveScreenshot(*box, QStringLiteral("update-status-alert"));
  // Return dismisses the status alert, and this check too completes only then.
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tandrel

int main(int argc, char** argv) {
  // The platform is chosen when the application object is constructed, so the variable has to be
  // set before that. A value already in the environment wins, which allows a run with visible
  // windows.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The fonts are loaded in the prepare step because Qt's font database needs an existing
  // application object, and they must be in place before any view is measured or drawn.
  return tandrel::testing::runShellTests<QApplication>(argc, argv, [] { tandrel::loadStudioFonts(); });
}
