/*
 * Fixes the words that task cards use for status, delivery and interaction kind. Raw values are
 * checked in both directions, and titles and symbols against their exact text, so a changed
 * spelling fails here.
 */
#include "state/task_card.h"

#include <gtest/gtest.h>

namespace velmoran::state {
namespace {

TEST(TaskCardVocabularyTest, StatusNamesTitlesAndSymbols) {
  const struct {
    TaskStatus status;
    std::string_view raw, title, symbol;
  } kCases[] = {
      {TaskStatus::Idle, "idle", "待开始", "circle"},
      {TaskStatus::Working, "working", "工作中", "bolt.fill"},
      {TaskStatus::Waiting, "waiting", "等待处理", "ellipsis.bubble.fill"},
      {TaskStatus::Completed, "completed", "已完成", "checkmark.circle.fill"},
      {TaskStatus::Failed, "failed", "失败", "exclamationmark.triangle.fill"},
      {TaskStatus::Cancelled, "cancelled", "已取消", "xmark.circle.fill"},
  };
  // Stops the test if a status is added without a row here. It also keeps the loop from indexing
  // past the end of kAllCases when the table is the longer one.
  ASSERT_EQ(std::size(kCases), TaskStatusInfo::kAllCases.size());
  // Goes by index because the order of kAllCases is checked as well: row 0 must be Idle and row 5
  // Cancelled.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(TaskStatusInfo::kAllCases[i], c.status);  // declaration order
    EXPECT_EQ(TaskStatusInfo::rawValue(c.status), c.raw);
    EXPECT_EQ(TaskStatusInfo::fromRawValue(c.raw), c.status);
    EXPECT_EQ(TaskStatusInfo::title(c.status), c.title);
    EXPECT_EQ(TaskStatusInfo::symbol(c.status), c.symbol);
  }
}

TEST(TaskCardVocabularyTest, DeliveryStatesAndKinds) {
  const struct {
    DeliveryState state;
    std::string_view raw, title;
  } kCases[] = {
      {DeliveryState::Idle, "idle", "未提交"},
      {DeliveryState::Submitted, "submitted", "已提交，等待确认"},  // full-width comma
      {DeliveryState::Confirmed, "confirmed", "已确认送达"},
      {DeliveryState::Rejected, "rejected", "已拒绝"},
      {DeliveryState::Expired, "expired", "已过期"},
      {DeliveryState::Unconfirmed, "unconfirmed", "未确认送达"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(DeliveryStateInfo::rawValue(c.state), c.raw);
    // Idle has the raw value "idle" both here and in TaskStatus, but each vocabulary parses into
    // its own type and has its own title.
    EXPECT_EQ(DeliveryStateInfo::fromRawValue(c.raw), c.state);
    EXPECT_EQ(DeliveryStateInfo::title(c.state), c.title);
  }
  // Only the round trip is checked for these kinds, so their exact spelling is left open.
  for (const auto kind : {InteractionKind::Question, InteractionKind::Approval, InteractionKind::Plan}) {
    EXPECT_EQ(InteractionKindInfo::fromRawValue(InteractionKindInfo::rawValue(kind)), kind);
  }
  // Raw values compare exactly.
  for (const std::string_view text : {"Working", "IDLE", " idle", "", "plan "}) {
    // Each text is tried on all three vocabularies. "IDLE" and " idle" would match two of them if
    // case or spaces were ignored, and "plan " would match a kind if it were trimmed. Empty text
    // has no default value.
    SCOPED_TRACE(text);
    EXPECT_FALSE(TaskStatusInfo::fromRawValue(text));
    EXPECT_FALSE(DeliveryStateInfo::fromRawValue(text));
    EXPECT_FALSE(InteractionKindInfo::fromRawValue(text));
  }
}

}  // namespace
}  // namespace velmoran::state
