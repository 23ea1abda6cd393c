// The scripted provider adapters the self-check scenarios run against.
#include <gtest/gtest.h>

#include "runner/fixture_providers.h"

namespace {

lirn::LLMRequest request_with(const std::vector<lirn::ConversationTurn>& turns) {
    lirn::LLMRequest request;
    request.messages = turns;
    return request;
}

TEST(RecordingProvider, RepliesInCallOrder) {
    lirn::RecordingProvider plain;
    EXPECT_EQ(plain.complete(request_with({{"user", "a", 0}})).text, "reply-1");
    EXPECT_EQ(plain.complete(request_with({{"user", "b", 0}})).text, "reply-2");

    // Scripted replies are used up first. The third call falls back to the numbered reply, and the
    // number counts the scripted calls too: reply-3, not reply-1.
    lirn::RecordingProvider scripted({"A", "B"});
    EXPECT_EQ(scripted.complete(request_with({})).text, "A");
    EXPECT_EQ(scripted.complete(request_with({})).text, "B");
    EXPECT_EQ(scripted.complete(request_with({})).text, "reply-3");
    // The recorded request holds no messages, so the lookup yields a placeholder text instead of
    // failing.
    EXPECT_EQ(scripted.user(0), "<no user message>");
    EXPECT_EQ(scripted.requests.size(), 3u);
}

TEST(FailingProvider, RecoversAfterItsFirstCall) {
    lirn::FailingProvider provider;
    // The failure is spent by one call, so all three calls must go to the same provider object.
    EXPECT_THROW(provider.complete(request_with({})), std::exception);
    EXPECT_EQ(provider.complete(request_with({})).text, "recovered");
    EXPECT_EQ(provider.complete(request_with({})).text, "recovered");
}

}  // namespace
