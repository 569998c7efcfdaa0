/*
 * Pins down how jack roles and endpoints behave as values. A role is identified by its case,
 * identifier and channel together, and an endpoint adds the exact point to that. Roles also serve
 * as keys in both a standard map and a Qt hash, so the tests tie equality and hashing together:
 * values that compare equal must hash alike, and roles that differ in one part must stay separate
 * entries.
 */
#include <gtest/gtest.h>

#include <QHash>
#include <unordered_map>

#include "viewmodel/JackEndpoint.h"

namespace tandrel {
namespace {

using Role = JackEndpoint::Role;

TEST(JackEndpoint, RolesCompareByCaseIdentifierAndChannel) {
  EXPECT_EQ(Role::sourceOut("s", 1), Role::sourceOut("s", 1));
  EXPECT_NE(Role::sourceOut("s", 1), Role::sourceOut("s", 0));
  EXPECT_NE(Role::sourceOut("s", 1), Role::sourceOut("t", 1));
  EXPECT_NE(Role::sourceOut("n", 0), Role::vstOut("n", 0)) << "same payload, other case";
  EXPECT_NE(Role::vstIn("n", 0), Role::vstOut("n", 0));
  EXPECT_NE(Role::mixerIn("m", 0), Role::mixerOut("m", 0));
  EXPECT_EQ(Role::virtualOutIn(3), Role::virtualOutIn(3));
  EXPECT_NE(Role::virtualOutIn(3), Role::virtualOutIn(2));
  // The number itself is pinned, so adding or moving a case ahead of this one fails here.
  EXPECT_EQ(static_cast<int>(Role::physicalOutIn("o", 0).kind()), 6);
  EXPECT_EQ(Role::virtualOutIn(4).nodeId(), "");
  EXPECT_TRUE(Role::mixerOut("m", 1).isOutputEnd());
  EXPECT_FALSE(Role::physicalOutIn("o", 1).isOutputEnd());
}

TEST(JackEndpoint, EndpointsCompareRoleAndExactPoint) {
  const JackEndpoint a(Role::vstIn("n", 1), QPointF(10, 20));
  const JackEndpoint b(Role::vstIn("n", 1), QPointF(10, 21));
  EXPECT_NE(a, b) << "the same jack drawn at two points";
  EXPECT_EQ(a.role, b.role);
  EXPECT_EQ(JackEndpoint(Role::vstIn("n", 1)).point, QPointF(0, 0)) << "the origin by default";
  // QPointF's own comparison is fuzzy; the endpoint's is exact.
  EXPECT_NE(JackEndpoint(Role::vstIn("n", 1), QPointF(1.0, 0)), JackEndpoint(Role::vstIn("n", 1), QPointF(1.0 + 1e-13, 0)));
  EXPECT_EQ(JackEndpoint(Role::vstIn("n", 1), QPointF(-0.0, 0)), JackEndpoint(Role::vstIn("n", 1), QPointF(0.0, 0)));
  // The two zeros compare equal but differ in their sign bit, so a hash over the raw bits would
  // give equal endpoints different hashes.
  EXPECT_EQ(JackEndpoint(Role::vstIn("n", 1), QPointF(-0.0, 0)).hash(), JackEndpoint(Role::vstIn("n", 1), QPointF(0.0, 0)).hash());
}

TEST(JackEndpoint, RolesAreUsableAsMapKeys) {
  std::unordered_map<Role, QPointF> positions;
  QHash<Role, int> counts;
  const Role roles[] = {Role::sourceOut("x", 0), Role::vstIn("x", 0),    Role::vstOut("x", 0),
                        Role::mixerIn("x", 0),   Role::mixerOut("x", 0), Role::virtualOutIn(0),
                        Role::physicalOutIn("x", 0), Role::sourceOut("x", 1), Role::sourceOut("y", 0)};
  for (const Role& role : roles) {
    positions[role] = QPointF(1, 1);
    counts[role] += 1;
  }
  // Writing again under an equal key must find the existing entry: the sizes stay at nine, while
  // this role's count goes from 1 to 2.
  positions[Role::sourceOut("x", 0)] = QPointF(2, 2);
  counts[Role::sourceOut("x", 0)] += 1;
  EXPECT_EQ(positions.size(), std::size(roles));
  EXPECT_EQ(counts.size(), qsizetype(std::size(roles)));
  EXPECT_EQ(positions.at(Role::sourceOut("x", 0)), QPointF(2, 2));
  EXPECT_EQ(counts.value(Role::sourceOut("x", 0)), 2);
}

}  // namespace
}  // namespace tandrel
