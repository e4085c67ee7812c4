/*
 * Tests a list whose copies share storage until one side is changed. A table of mutating calls is
 * run on a copy and then on a list that was itself copied, and the untouched side is compared with
 * the original elements. Further cases compare lists by content and change copies on several
 * threads at once.
 */
#include "core/shared_list.h"

#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace orvel {
namespace {

using Texts = SharedList<std::string>;

// A copy shares the elements until either side changes, and a change through
// any mutating member reaches that side only.
TEST(SharedList, AChangeReachesOnlyTheListChanged) {
    struct Case {
        const char* name;
        void (*change)(Texts&);
    };
    // The edit entry calls edit() twice in one expression. Its iterator fits the insert only if
    // both calls give the same vector, so a list that no longer shares must keep its storage.
    const Case cases[] = {
        {"edit", [](Texts& t) { t.edit().insert(t.edit().begin(), "new"); }},
        {"index", [](Texts& t) { t[0] = "new"; }},
        {"at", [](Texts& t) { t.at(1) = "new"; }},
        {"front", [](Texts& t) { t.front() = "new"; }},
        {"back", [](Texts& t) { t.back() = "new"; }},
        {"iteration", [](Texts& t) {
             for (auto& text : t) text += "!";
         }},
        {"push_back", [](Texts& t) { t.push_back("new"); }},
        {"clear", [](Texts& t) { t.clear(); }},
    };
    const std::vector<std::string> original{"a", "b"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Texts kept = original;
        Texts changed = kept;
        EXPECT_EQ(changed, kept);
        c.change(changed);
        EXPECT_EQ(kept.items(), original);
        EXPECT_NE(changed, kept);

        // The roles turn: the source of the copy changes and the copy must stay, while kept still
        // holds the same elements.
        Texts changed_first = kept;
        Texts copy_after = changed_first;
        c.change(changed_first);
        EXPECT_EQ(copy_after.items(), original);
    }
}

TEST(SharedList, EqualByElementsWhetherSharedOrNot) {
    const Texts empty;
    EXPECT_EQ(empty, Texts(std::vector<std::string>{}));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.size(), 0u);
    Texts emptied{"a"};
    emptied.edit().clear();
    EXPECT_EQ(emptied, empty);
    EXPECT_EQ(Texts({"a", "b"}), Texts({"a", "b"}));
    EXPECT_NE(Texts({"a", "b"}), Texts({"b", "a"}));
}

// Copies on other threads change their own side only (run under the thread checker too).
TEST(SharedList, CopiesChangedOnOtherThreadsKeepTheOriginal) {
    const Texts original{"a", "b", "c"};
    std::vector<std::thread> threads;
    std::vector<Texts> results(8);
    // results has its full size before a thread starts and each thread writes its own slot, so no
    // lock is needed. The copy is captured here, on the launching thread.
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i, copy = original]() mutable {
            copy[0] = std::to_string(i);
            results[i] = std::move(copy);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(original.items(), (std::vector<std::string>{"a", "b", "c"}));
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i][0], std::to_string(i));
}

}  // namespace
}  // namespace orvel
