// A view model over the recording engine in its own data folder, with a
// clock the test advances and background and main-thread queues the test
// runs by hand, so every delay and every hand-over is deterministic.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "RecordingEngineBridge.h"
#include "model/ModelJson.h"
#include "viewmodel/RouterViewModel.h"

namespace tandrel::testing {

// Tasks queued by one side and run by the test.
class TaskQueue {
 public:
  void push(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Runs every task queued so far and those they queue; returns how many ran.
  int runAll() {
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

class ViewModelHarness {
 public:
  ViewModelHarness() { EXPECT_TRUE(dataDir.isValid()); }

  QString dataLocation() const { return dataDir.path(); }
  QString folder() const { return dataDir.path() + "/Tandrel"; }
  QString path(const QString& name) const { return folder() + "/" + name; }

  void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
  }
  static QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
  }
  bool exists(const QString& name) const { return QFileInfo::exists(path(name)); }

  RouterViewModelEnvironment environment() {
    RouterViewModelEnvironment env;
    env.bridge = bridge;
    env.dataLocation = dataLocation();
    env.clock = clock;
    env.runInBackground = [this](std::function<void()> task) { background.push(std::move(task)); };
    env.postToMain = [this](std::function<void()> task) { main.push(std::move(task)); };
    return env;
  }

  RouterViewModel& make() {
    vm = std::make_unique<RouterViewModel>(environment());
    return *vm;
  }

  // Runs background work and its hand-overs until nothing is left.
  void settle() {
    while (background.runAll() + main.runAll() > 0) {
    }
  }
  void advance(std::chrono::nanoseconds by) { clock->advance(by); }
  void advanceMs(int ms) { clock->advance(std::chrono::milliseconds(ms)); }

  // config.json as written, decoded.
  AppSettingsModel savedSettings() const {
    const QByteArray bytes = readFile(path("config.json"));
    auto decoded = decodeAppSettings(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error());
    return decoded.ok() ? std::move(decoded).value() : AppSettingsModel{};
  }
  // The devices of the last configuration the engine received.
  std::vector<VirtualDeviceModel> pushedDevices() const {
    const auto json = bridge->lastConfiguration();
    EXPECT_TRUE(json.has_value());
    auto decoded = decodeDevices(json.value_or("[]"));
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? std::move(decoded).value() : std::vector<VirtualDeviceModel>{};
  }

  QTemporaryDir dataDir;
  std::shared_ptr<RecordingEngineBridge> bridge = std::make_shared<RecordingEngineBridge>();
  std::shared_ptr<ManualViewModelClock> clock = std::make_shared<ManualViewModelClock>();
  TaskQueue background, main;
  std::unique_ptr<RouterViewModel> vm;
};

// Counts a signal's emissions.
struct SignalCounter {
  template <class Sender, class Signal>
  SignalCounter(Sender* sender, Signal signal) {
    QObject::connect(sender, signal, [this] { ++count; });
  }
  int count = 0;
};

}  // namespace tandrel::testing
