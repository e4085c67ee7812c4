// The desktop's working copy of a new setup code is wiped when it goes: after a
// bootstrap is created, the stack the work ran on holds no copy of the code.
// The copies the session answer and the cache keep are theirs to hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "pairing_flow_fixture.h"

namespace orvel {
namespace {

// Deeper than the pairing work goes, and no more than the stack has room for.
constexpr std::size_t kScannedDepth = 512 * 1024;

// Zeroes the stack below the caller's frame, so what is found there afterwards was
// left by the work the caller runs next.
[[gnu::noinline]] void clear_stack_below() {
    [[maybe_unused]] volatile char area[kScannedDepth];
    for (std::size_t i = 0; i < kScannedDepth; ++i) area[i] = 0;
}

// Whether the stack below the caller's frame, the part clear_stack_below
// zeroed, holds the text. A plain byte loop: the search itself puts nothing there.
[[gnu::noinline, gnu::no_sanitize_address]] bool stack_below_holds(const char* text, std::size_t size) {
    volatile char here = 0;
    const volatile char* top = &here;
    const volatile char* low = top - (kScannedDepth - 8 * 1024);
    for (const volatile char* at = low; at + size <= top; ++at) {
        std::size_t matched = 0;
        while (matched < size && at[matched] == text[matched]) ++matched;
        if (matched == size) return true;
    }
    return false;
}

class SetupCodeWipe : public PairingFlow {};

TEST_F(SetupCodeWipe, NoCopyOfTheCodeIsLeftOnTheStack) {
    clear_stack_below();
    auto created = create_ombrel_pairing_bootstrap(db(), transport_, keys_, authority(), clock_);
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::string& code = (*created)["setupCode"].get_ref<const std::string&>();
    ASSERT_EQ(code.size(), 14u);
    EXPECT_FALSE(stack_below_holds(code.data(), code.size())) << "left by the bootstrap's creation";
}

}  // namespace
}  // namespace orvel
