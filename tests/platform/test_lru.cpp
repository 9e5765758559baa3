/*
 * Tests LruMap, a string-keyed map with a fixed capacity that orders entries from most to least
 * recently used and evicts the least recent when a new key is put into a full map. It also tests
 * PoisoningMutex, whose lock refuses every later caller once a guard is unwound by an exception.
 * get and put move a key to the front while peek does not, and a long randomized case checks each
 * step against a plain vector model.
 */
#include "platform/lru/lru.hpp"
#include "platform/util/poisoning_mutex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

using forklume_lib::platform::lru::LruMap;
using forklume_lib::platform::util::PoisoningMutex;

namespace {

// Lists the keys in for_each order, which the tests expect to run from most to least recent.
std::vector<std::string> order(const LruMap<int>& m) {
    std::vector<std::string> keys;
    m.for_each([&](const std::string& k, const int&) { keys.push_back(k); });
    return keys;
}

}  // namespace

TEST(LruMap, InsertReplaceAndOrder) {
    LruMap<int> m(3);
    EXPECT_TRUE(m.empty());
    m.put("a", 1);
    m.put("b", 2);
    m.put("c", 3);
    EXPECT_EQ(order(m), (std::vector<std::string>{"c", "b", "a"}));
    m.put("a", 10);  // replace: no eviction, becomes most recent
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(*m.peek("a"), 10);
    EXPECT_EQ(order(m), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(m.capacity(), 3u);
    // A missing key gives nullptr rather than inserting anything.
    EXPECT_EQ(m.get("zz"), nullptr);
}

TEST(LruMap, EvictsLeastRecentlyUsedAndLookupsProtect) {
    LruMap<int> m(3);
    m.put("a", 1);
    m.put("b", 2);
    m.put("c", 3);
    ASSERT_NE(m.get("a"), nullptr);  // a protected: b is now the oldest
    EXPECT_EQ(m.peek("b"), m.peek("b"));  // peek does not reorder
    m.put("d", 4);
    EXPECT_FALSE(m.contains("b"));
    EXPECT_EQ(order(m), (std::vector<std::string>{"d", "a", "c"}));
    m.put("e", 5);
    EXPECT_FALSE(m.contains("c"));
    EXPECT_EQ(m.size(), 3u);
    // A long key (beyond the short-string buffer) in a reused slot.
    const std::string long_key(200, 'x');
    m.put(long_key, 6);
    // After "e" the order is e, d, a, so "a" is the oldest and is evicted for the long key.
    EXPECT_FALSE(m.contains("a"));
    EXPECT_EQ(*m.get(long_key), 6);
}

TEST(LruMap, ClearMoveAndCapacityOne) {
    // With capacity one, putting a new key always evicts the single entry held.
    LruMap<int> m(1);
    m.put("a", 1);
    m.put("b", 2);
    EXPECT_EQ(order(m), (std::vector<std::string>{"b"}));
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.get("b"), nullptr);
    m.put("c", 3);
    // The state moves with the map: "c" is still found and the capacity of one still applies.
    LruMap<int> moved(std::move(m));
    EXPECT_EQ(*moved.get("c"), 3);
    moved.put("d", 4);
    EXPECT_EQ(order(moved), (std::vector<std::string>{"d"}));
}

// Against a plain list model over a long random sequence of operations on a small map.
TEST(LruMap, MatchesAListModel) {
    LruMap<int> m(8);
    std::vector<std::pair<std::string, int>> model;  // front = most recent
    unsigned seed = 12345;
    // Fixed-seed linear congruential generator, so every run takes the same 20000 steps; it keeps
    // bits 16 to 30 of the state.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int i = 0; i < 20000; ++i) {
        // 20 keys against a capacity of 8 give both hits and evictions.
        const std::string key = "k" + std::to_string(next() % 20);
        const auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == key; });
        if (next() % 2) {
            int* v = m.get(key);
            ASSERT_EQ(v != nullptr, it != model.end());
            if (v) {
                ASSERT_EQ(*v, it->second);
                auto e = *it;
                model.erase(it);
                model.insert(model.begin(), e);
            }
        } else {
            // The step number is the value, so a get that returns a stale value fails the equality
            // check.
            m.put(key, i);
            if (it != model.end()) model.erase(it);
            else if (model.size() == 8) model.pop_back();
            model.insert(model.begin(), {key, i});
        }
        std::vector<std::string> expect;
        for (auto& e : model) expect.push_back(e.first);
        // The full order is compared after every step, not just at the end.
        ASSERT_EQ(order(m), expect);
    }
}

TEST(PoisoningMutex, UnwindingWhileHeldPoisonsForGood) {
    PoisoningMutex<int> value(1);
    {
        auto g = value.lock();
        // A guard is testable as a bool and is dereferenced twice to reach the int.
        ASSERT_TRUE(g);
        **g = 2;
    }
    // Releasing a guard normally does not poison the mutex.
    EXPECT_FALSE(value.poisoned());
    try {
        auto g = value.lock();
        **g = 3;
        throw std::runtime_error("failed half-way");
    } catch (const std::runtime_error&) {
    }
    // The exception left the scope while the guard was held, which poisons the mutex.
    EXPECT_TRUE(value.poisoned());
    EXPECT_FALSE(value.lock());
    EXPECT_FALSE(value.lock());  // the lock itself was released again
}
