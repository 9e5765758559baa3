// A least-recently-used map from text keys to values with a fixed capacity.
//
// Lookup, insert and eviction take constant time: the entries live in one block
// reserved up front and are linked from the most to the least recently used; a hash
// index from key to slot finds them. A lookup with get() promotes the entry; a put()
// of a new key into a full map first drops the least recently used entry and reuses
// its slot, so a full map allocates only for a key too long for the string's own buffer.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace forklume_lib::platform::lru {

template <class V>
class LruMap {
public:
    // capacity must be at least 1; room for that many entries is reserved now.
    explicit LruMap(std::size_t capacity) : capacity_(capacity) {
        assert(capacity > 0 && capacity < NIL);
        slots_.reserve(capacity);
        index_.reserve(capacity);
    }

    // The slots hold the keys that the index points into, so the map stays where it is built.
    LruMap(const LruMap&) = delete;
    LruMap& operator=(const LruMap&) = delete;
    LruMap(LruMap&& other) noexcept { *this = std::move(other); }
    LruMap& operator=(LruMap&& other) noexcept {
        // Moving a vector keeps its heap block, so the index's views stay valid.
        capacity_ = other.capacity_;
        slots_ = std::move(other.slots_);
        index_ = std::move(other.index_);
        head_ = std::exchange(other.head_, NIL);
        tail_ = std::exchange(other.tail_, NIL);
        other.slots_.clear();
        other.index_.clear();
        return *this;
    }

    // The value under key, now the most recently used; null when absent.
    V* get(std::string_view key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        promote(it->second);
        return &slots_[it->second].value;
    }

    // The value under key without changing the order; null when absent.
    const V* peek(std::string_view key) const {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &slots_[it->second].value;
    }

    bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }

    // Stores value under key as the most recently used entry. A present key has its value
    // replaced; a new key in a full map first evicts the least recently used entry.
    void put(std::string key, V value) {
        if (const auto it = index_.find(key); it != index_.end()) {
            slots_[it->second].value = std::move(value);
            promote(it->second);
            return;
        }
        std::uint32_t slot;
        if (slots_.size() < capacity_) {
            slot = static_cast<std::uint32_t>(slots_.size());
            slots_.push_back(Slot{std::move(key), std::move(value), NIL, NIL});
        } else {
            slot = tail_;
            index_.erase(std::string_view(slots_[slot].key));
            unlink(slot);
            slots_[slot].key = std::move(key);
            slots_[slot].value = std::move(value);
        }
        link_front(slot);
        index_.emplace(std::string_view(slots_[slot].key), slot);
    }

    void clear() {
        index_.clear();
        slots_.clear();  // keeps the reserved block
        head_ = tail_ = NIL;
    }

    std::size_t size() const { return slots_.size(); }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return slots_.empty(); }

    // Calls f(key, value) for every entry, from the most to the least recently used.
    template <class F>
    void for_each(F&& f) const {
        for (std::uint32_t s = head_; s != NIL; s = slots_[s].next) f(slots_[s].key, slots_[s].value);
    }

private:
    static constexpr std::uint32_t NIL = UINT32_MAX;

    struct Slot {
        std::string key;
        V value;
        std::uint32_t prev;  // towards the most recently used
        std::uint32_t next;  // towards the least recently used
    };

    void unlink(std::uint32_t s) {
        Slot& n = slots_[s];
        if (n.prev != NIL) slots_[n.prev].next = n.next; else head_ = n.next;
        if (n.next != NIL) slots_[n.next].prev = n.prev; else tail_ = n.prev;
        n.prev = n.next = NIL;
    }
    void link_front(std::uint32_t s) {
        Slot& n = slots_[s];
        n.prev = NIL;
        n.next = head_;
        if (head_ != NIL) slots_[head_].prev = s; else tail_ = s;
        head_ = s;
    }
    void promote(std::uint32_t s) {
        if (head_ == s) return;
        unlink(s);
        link_front(s);
    }

    std::size_t capacity_ = 0;
    std::vector<Slot> slots_;
    std::unordered_map<std::string_view, std::uint32_t> index_;
    std::uint32_t head_ = NIL;
    std::uint32_t tail_ = NIL;
};

}  // namespace forklume_lib::platform::lru
