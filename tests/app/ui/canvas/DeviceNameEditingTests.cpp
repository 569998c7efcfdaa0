#include "canvas/DeviceNameEditing.h"

#include <gtest/gtest.h>

namespace tandrel::canvas {
namespace {

TEST(DeviceNameEditingTest, ReturnThenFocusLossRenamesOnce) {
  DeviceNameEditing editing;
  editing.begin("a", "Bus 1");
  editing.setDraft("Podcast");
  const auto first = editing.commit(std::string("a"));  // Return
  ASSERT_TRUE(first);
  EXPECT_EQ(first->deviceId, "a");
  EXPECT_EQ(first->name, "Podcast");
  EXPECT_FALSE(editing.commit(std::string("a")));  // the field then loses focus
  EXPECT_FALSE(editing.isEditing());
}

// Clicking another device in the sidebar takes the focus from the field
// and changes the selection; whichever arrives first, the draft must not
// rename the newly selected device.
TEST(DeviceNameEditingTest, DraftIsDroppedWhenTheSelectionMovedOn) {
  DeviceNameEditing editing;
  editing.begin("a", "Bus 1");
  editing.setDraft("Podcast");
  EXPECT_FALSE(editing.commit(std::string("b")));  // focus loss after the selection changed
  EXPECT_FALSE(editing.isEditing());
  editing.begin("a", "Bus 1");
  editing.cancel();  // selection change first
  EXPECT_FALSE(editing.commit(std::string("a")));
  editing.begin("a", "Bus 1");
  EXPECT_FALSE(editing.commit(std::nullopt));
}

TEST(DeviceNameEditingTest, UnchangedDraftStillCommits) {
  DeviceNameEditing editing;
  editing.begin("a", "Bus 1");
  const auto rename = editing.commit(std::string("a"));
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->name, "Bus 1");
}

}  // namespace
}  // namespace tandrel::canvas
