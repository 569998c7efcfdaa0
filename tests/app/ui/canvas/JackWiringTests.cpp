/*
 * Tests how taps and drags on jacks become connection requests, and how a stored wire finds its
 * two end points. JackWiring keeps the drag's start and cursor itself but reads and writes the
 * armed jack through the host, so a fake host can observe each step. A tap arms a jack and a
 * second tap connects or cancels; a drag arms its start jack, and its end looks up the nearest
 * jack in a position table. Each finished gesture must leave nothing armed.
 */
#include "canvas/JackWiring.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel::canvas {
namespace {

using Role = JackEndpoint::Role;

// Records what the wiring asks of the view model.
class FakeHost : public WiringHost {
 public:
  // Hands back what the wiring stored earlier. The second tap depends on this to learn that a jack
  // is already armed.
  std::optional<JackEndpoint> pendingWireStart() const override { return pending; }
  void setPendingWireStart(std::optional<JackEndpoint> e) override { pending = std::move(e); }
  void setSelectedWireId(std::optional<std::string> id) override { selected = std::move(id); }
  void connectEndpoints(const JackEndpoint& from, const JackEndpoint& to) override {
    // Only the roles are kept, so these tests check which jacks are joined and in what order, not
    // the points passed along.
    connects.emplace_back(from.role, to.role);
  }

  std::optional<JackEndpoint> pending;
  // Starts out set, so a test can tell a cleared selection from one that was never touched.
  std::optional<std::string> selected = std::string("old-wire");
  std::vector<std::pair<Role, Role>> connects;
};

// Two outputs of one source and two inputs, enough to form both joinable and unjoinable pairs.
const Role kSrc0 = Role::sourceOut("s", 0);
const Role kSrc1 = Role::sourceOut("s", 1);
const Role kVst0 = Role::vstIn("p", 0);
const Role kOut0 = Role::virtualOutIn(0);

TEST(JackWiringTap, ArmThenConnectThenIdle) {
  FakeHost host;
  JackWiring wiring(host);
  wiring.tap(JackEndpoint(kSrc0, QPointF(5, 5)));
  ASSERT_TRUE(host.pending);
  EXPECT_EQ(*host.pending, JackEndpoint(kSrc0, QPointF(5, 5)));
  EXPECT_FALSE(host.selected);  // arming clears the selected wire
  // Set again after arming has cleared it, to show that the connecting tap leaves the selection
  // alone.
  host.selected = "kept";
  wiring.tap(JackEndpoint(kVst0));
  ASSERT_EQ(host.connects.size(), 1u);
  EXPECT_EQ(host.connects[0], std::make_pair(kSrc0, kVst0));
  EXPECT_FALSE(host.pending);
  EXPECT_EQ(host.selected, "kept");
}

TEST(JackWiringTap, SameJackTwiceCancels) {
  FakeHost host;
  JackWiring wiring(host);
  wiring.tap(JackEndpoint(kSrc0, QPointF(1, 1)));
  wiring.tap(JackEndpoint(kSrc0, QPointF(9, 9)));  // same role, other point
  EXPECT_FALSE(host.pending);
  EXPECT_TRUE(host.connects.empty());
  EXPECT_FALSE(host.selected);
  // Two outputs are still handed over; the view model refuses them.
  wiring.tap(JackEndpoint(kSrc0));
  wiring.tap(JackEndpoint(kSrc1));
  // The cancelled pair above added no request, so the single one counted here comes from the two
  // outputs.
  EXPECT_EQ(host.connects.size(), 1u);
  EXPECT_FALSE(host.pending);
}

TEST(JackWiringDrag, ReleaseWithinTheRadiusConnects) {
  const JackPositions jacks = {{kSrc0, QPointF(100, 100)}, {kOut0, QPointF(400, 100)}};
  struct Case {
    double offset;
    bool connects;
  };
  // The release point lies exactly the offset to the left of the input at x 400. At 27.9 it
  // connects, while at 28.0 it does not, so the radius itself is excluded.
  for (const Case c : {Case{27.9, true}, Case{28.0, false}, Case{40.0, false}}) {
    FakeHost host;
    JackWiring wiring(host);
    wiring.dragChanged(JackEndpoint(kSrc0, QPointF(100, 100)), QPointF(120, 100));
    EXPECT_EQ(host.pending->role, kSrc0);
    ASSERT_TRUE(wiring.dragCursor());
    wiring.dragChanged(JackEndpoint(kSrc0), QPointF(300, 120));
    EXPECT_EQ(*wiring.dragCursor(), QPointF(300, 120));
    wiring.dragEnded(JackEndpoint(kSrc0), QPointF(400 - c.offset, 100), jacks);
    EXPECT_EQ(host.connects.size(), c.connects ? 1u : 0u) << c.offset;
    EXPECT_FALSE(host.pending);
    EXPECT_FALSE(wiring.dragStart());
    EXPECT_FALSE(wiring.dragCursor());
    EXPECT_EQ(host.selected, "old-wire");  // a drag leaves the selection to the view model
  }
}

TEST(JackWiringDrag, NearestJackWinsEvenWhenItCannotBeJoined) {
  // Another output lies nearer than the compatible input: no fallback.
  const JackPositions jacks = {{kSrc0, QPointF(0, 0)}, {kSrc1, QPointF(300, 10)}, {kOut0, QPointF(300, 30)}};
  FakeHost host;
  JackWiring wiring(host);
  wiring.dragChanged(JackEndpoint(kSrc0), QPointF(50, 0));
  // The release is 8 points from the second output and 12 from the input. Both are within reach,
  // and the nearer one is taken without asking whether the pair makes sense.
  wiring.dragEnded(JackEndpoint(kSrc0), QPointF(300, 18), jacks);
  ASSERT_EQ(host.connects.size(), 1u);
  EXPECT_EQ(host.connects[0], std::make_pair(kSrc0, kSrc1));
  // Release near the start jack only: nothing.
  wiring.dragChanged(JackEndpoint(kSrc0), QPointF(50, 0));
  // About 4.2 points from the start jack, which is left out of the search; the other jacks are far
  // beyond the radius.
  wiring.dragEnded(JackEndpoint(kSrc0), QPointF(3, 3), jacks);
  EXPECT_EQ(host.connects.size(), 1u);
  // Empty table: nothing.
  wiring.dragEnded(JackEndpoint(kSrc0), QPointF(300, 30), {});
  EXPECT_EQ(host.connects.size(), 1u);
}

TEST(JackWiringDrag, DragReplacesAnArmedJackAndEndsIdle) {
  const JackPositions jacks = {{kSrc1, QPointF(0, 0)}, {kVst0, QPointF(200, 0)}};
  FakeHost host;
  JackWiring wiring(host);
  wiring.tap(JackEndpoint(kSrc0));  // armed A
  // The drag overwrites the armed jack. If the old one survived, the request below would start
  // from the wrong output.
  wiring.dragChanged(JackEndpoint(kSrc1), QPointF(10, 0));
  EXPECT_EQ(host.pending->role, kSrc1);
  wiring.dragEnded(JackEndpoint(kSrc1), QPointF(195, 0), jacks);
  ASSERT_EQ(host.connects.size(), 1u);
  EXPECT_EQ(host.connects[0], std::make_pair(kSrc1, kVst0));
  EXPECT_FALSE(host.pending);
}

TEST(JackWiringDrag, DragThatEndsAsAClickLeavesNothingArmed) {
  FakeHost host;
  JackWiring wiring(host);
  wiring.dragChanged(JackEndpoint(kSrc0), QPointF(30, 0));
  // The drag has already armed this jack, so the tap counts as the second one on the same role and
  // cancels. It must also clear the drag's start and cursor, or the next drag would keep the old
  // start.
  wiring.tap(JackEndpoint(kSrc0));  // came back within 4 points
  EXPECT_FALSE(host.pending);
  EXPECT_FALSE(wiring.dragStart());
  EXPECT_FALSE(wiring.dragCursor());
  // The next drag starts from its own jack.
  wiring.dragChanged(JackEndpoint(kVst0), QPointF(30, 0));
  EXPECT_EQ(wiring.dragStart()->role, kVst0);
}

TEST(JackWiringDrag, EndWithoutMovesFallsBackToTheReportedJack) {
  FakeHost host;
  JackWiring wiring(host);
  // No move came first, so there is no recorded start and the jack passed to the end call is used.
  // The input is 1 point away.
  wiring.dragEnded(JackEndpoint(kSrc0), QPointF(100, 0), {{kOut0, QPointF(101, 0)}});
  ASSERT_EQ(host.connects.size(), 1u);
  EXPECT_EQ(host.connects[0].first, kSrc0);
}

TEST(WirePoints, RolesOfEveryKind) {
  const JackPositions jacks = {{Role::mixerOut("m", 1), QPointF(1, 2)}, {Role::physicalOutIn("o", 0), QPointF(3, 4)}};
  WireModel w{.id = "w", .kind = WireKind::mixerToPhysicalOut, .srcNodeId = "m", .srcChannel = 1, .dstNodeId = "o",
              .dstChannel = 0};
  EXPECT_EQ(pointsForWire(w, jacks), std::make_pair(QPointF(1, 2), QPointF(3, 4)));
  // The table has channel 0 of this output only. One missing end is enough to give no points at
  // all.
  w.dstChannel = 1;
  EXPECT_FALSE(pointsForWire(w, jacks));
  WireModel v{.id = "v", .kind = WireKind::sourceToVirtualOut, .srcNodeId = "s", .srcChannel = 0,
              .dstNodeId = "ignored", .dstChannel = 1};
  // The virtual output has no node id in its role, so whatever the wire stores as destination node
  // has no effect.
  EXPECT_EQ(wireRoles(v).second, Role::virtualOutIn(1));
  // Raw values 0 to 11 must each map to a kind, since the result is dereferenced unchecked. For
  // each kind the first role is an output and the second an input.
  for (std::int64_t k = 0; k < 12; ++k) {
    const WireModel any{.id = "x", .kind = *wireKindFromRawValue(k), .srcNodeId = "a", .srcChannel = 0,
                        .dstNodeId = "b", .dstChannel = 0};
    const auto [start, end] = wireRoles(any);
    EXPECT_TRUE(start.isOutputEnd()) << k;
    EXPECT_FALSE(end.isOutputEnd()) << k;
  }
}

}  // namespace
}  // namespace tandrel::canvas
