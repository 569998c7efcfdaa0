/*
 * Checks that each set replaces the whole telemetry map and emits the change signal without
 * comparing old and new, so three sets give three notifications, and a device absent from the
 * latest map has no telemetry.
 */
#include <gtest/gtest.h>

#include "viewmodel/MeterTelemetryStore.h"

namespace tandrel {
namespace {

TEST(MeterTelemetryStore, ReplacesTheWholeMapAndNotifiesEveryTime) {
  MeterTelemetryStore store;
  EXPECT_TRUE(store.telemetryByDevice().empty());
  int notified = 0;
  QObject::connect(&store, &MeterTelemetryStore::telemetryByDeviceChanged, [&] { ++notified; });
  DeviceTelemetryDTO a;
  a.deviceId = "a";
  a.masterPeak = 0.5f;
  store.setTelemetryByDevice({{"a", a}});
  ASSERT_TRUE(store.telemetry("a"));
  EXPECT_EQ(store.telemetry("a")->masterPeak, 0.5f);
  EXPECT_FALSE(store.telemetry("b"));
  store.setTelemetryByDevice({{"a", a}});
  EXPECT_EQ(notified, 2) << "an equal map still notifies";
  store.setTelemetryByDevice({});
  EXPECT_FALSE(store.telemetry("a"));
  EXPECT_EQ(notified, 3);
}

}  // namespace
}  // namespace tandrel
