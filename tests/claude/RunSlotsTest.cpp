#include "claude/RunSlots.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace vantorel {
namespace {

TEST(RunSlots, AdmitsTwoThenRefusesUntilOneIsGivenBack) {
  RunSlots slots;
  auto first = slots.tryTake();
  auto second = slots.tryTake();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.tryTake());
  EXPECT_EQ(slots.active(), RunSlots::kMaxActive);

  first->release();
  EXPECT_EQ(slots.active(), 1);
  first->release();  // given back once only
  EXPECT_EQ(slots.active(), 1);
  auto third = slots.tryTake();
  EXPECT_TRUE(third);
  EXPECT_FALSE(slots.tryTake());
}

TEST(RunSlots, EachTicketGivesItsSlotBackOnceWhereverItWasMoved) {
  RunSlots slots;
  {
    RunSlots::Ticket held = std::move(*slots.tryTake());
    RunSlots::Ticket moved = std::move(held);
    EXPECT_EQ(slots.active(), 1);
    auto other = slots.tryTake();
    moved = std::move(*other);  // the slot moved over is given back
    EXPECT_EQ(slots.active(), 1);
  }
  EXPECT_EQ(slots.active(), 0);
}

using namespace std::chrono_literals;
using Clock = RunSlots::Clock;

// One site takes both slots and asks again the moment one frees; another was turned away and
// asks again as Retry-After says: the slot that frees is the waiting site's.
TEST(RunSlots, AFreedSlotGoesToTheSiteThatWaited) {
  RunSlots slots;
  const Clock::time_point t0;
  auto a1 = slots.tryTake("a", t0);
  auto a2 = slots.tryTake("a", t0);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.tryTake("a", t0 + 100ms));  // a waits too, but holds both slots
  EXPECT_FALSE(slots.tryTake("b", t0 + 1s));
  a1->release();
  EXPECT_FALSE(slots.tryTake("a", t0 + 1100ms)) << "b waits, holding fewer runs than a";
  auto b = slots.tryTake("b", t0 + 1s + RunSlots::kRetryAfter);
  EXPECT_TRUE(b);
  a2->release();
  EXPECT_TRUE(slots.tryTake("a", t0 + 4s)) << "nobody waits ahead of a any more";
}

// Of the sites that hold as many runs, the one turned away first goes first; a place not kept
// by asking again lapses.
TEST(RunSlots, WaitingSitesGoInTurnAndAPlaceLapses) {
  RunSlots slots;
  const Clock::time_point t0;
  auto a1 = slots.tryTake("a", t0);
  auto a2 = slots.tryTake("a", t0);
  EXPECT_FALSE(slots.tryTake("b", t0 + 1s));
  EXPECT_FALSE(slots.tryTake("c", t0 + 2s));
  a1->release();
  EXPECT_FALSE(slots.tryTake("c", t0 + 3s)) << "b came first";
  auto b = slots.tryTake("b", t0 + 3s);
  EXPECT_TRUE(b);
  a2->release();
  EXPECT_FALSE(slots.tryTake("d", t0 + 4s)) << "c waits for this slot";
  auto c = slots.tryTake("c", t0 + 5s);
  EXPECT_TRUE(c);
  b.reset();
  c.reset();
  // d stopped asking: its place lapses, and the slots are anyone's again.
  const auto lapsed = t0 + 4s + RunSlots::kPlaceHeld + 1s;
  auto e1 = slots.tryTake("e", lapsed);
  auto e2 = slots.tryTake("e", lapsed);
  EXPECT_TRUE(e1 && e2);
}

TEST(RunSlots, TicketMayOutliveTheSlots) {
  auto slots = std::make_unique<RunSlots>();
  auto ticket = slots->tryTake();
  slots.reset();
  ticket.reset();  // no use of the slots that are gone (AddressSanitizer would tell)
}

}  // namespace
}  // namespace vantorel
