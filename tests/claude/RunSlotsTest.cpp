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

TEST(RunSlots, TicketMayOutliveTheSlots) {
  auto slots = std::make_unique<RunSlots>();
  auto ticket = slots->tryTake();
  slots.reset();
  ticket.reset();  // no use of the slots that are gone (AddressSanitizer would tell)
}

}  // namespace
}  // namespace vantorel
