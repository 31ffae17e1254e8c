// Containers for the serialiser, the reader and the copier: a growable stack of plain records
// and a map keyed by slot number. Both take their memory from engine_malloc, so the
// fail-the-Nth-allocation switch reaches them, and report failure instead of throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "runtime/memory.h"

// A stack (and byte buffer) of trivially copyable items.
template <typename T>
class WorkStack {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    WorkStack() = default;
    WorkStack(const WorkStack&) = delete;
    WorkStack& operator=(const WorkStack&) = delete;
    ~WorkStack() { engine_free(items_); }

    [[nodiscard]] bool reserve(size_t capacity) {
        if (capacity <= capacity_) return true;
        size_t grown = capacity_ ? capacity_ * 2 : 16;
        while (grown < capacity) grown *= 2;
        void* memory = engine_realloc(items_, grown * sizeof(T));
        if (!memory) return false;
        items_ = static_cast<T*>(memory);
        capacity_ = grown;
        return true;
    }
    [[nodiscard]] bool push(const T& item) {
        if (length_ == capacity_ && !reserve(length_ + 1)) return false;
        items_[length_++] = item;
        return true;
    }
    // Appends n items (for byte buffers).
    [[nodiscard]] bool append(const T* items, size_t n) {
        if (!reserve(length_ + n)) return false;
        if (n) std::memcpy(static_cast<void*>(items_ + length_), items, n * sizeof(T));
        length_ += n;
        return true;
    }
    void pop() { length_--; }
    T& top() { return items_[length_ - 1]; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    T* data() { return items_; }

private:
    T* items_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

// Open addressing with linear probing; slot numbers are never 0, so 0 marks a free entry.
template <typename V>
class SlotMap {
    static_assert(std::is_trivially_copyable_v<V>);

public:
    SlotMap() = default;
    SlotMap(const SlotMap&) = delete;
    SlotMap& operator=(const SlotMap&) = delete;
    ~SlotMap() {
        engine_free(keys_);
        engine_free(values_);
    }

    V* find(uint32_t key) {
        if (!capacity_) return nullptr;
        for (size_t i = probe(key);; i = (i + 1) & (capacity_ - 1)) {
            if (keys_[i] == key) return &values_[i];
            if (keys_[i] == 0) return nullptr;
        }
    }
    // Adds a key known to be absent.
    [[nodiscard]] bool insert(uint32_t key, V value) {
        if ((count_ + 1) * 2 > capacity_ && !grow()) return false;
        size_t i = probe(key);
        while (keys_[i] != 0) i = (i + 1) & (capacity_ - 1);
        keys_[i] = key;
        values_[i] = value;
        count_++;
        return true;
    }

private:
    size_t probe(uint32_t key) const {
        return size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32) & (capacity_ - 1);
    }
    bool grow() {
        size_t capacity = capacity_ ? capacity_ * 2 : 64;
        auto* keys = static_cast<uint32_t*>(engine_calloc(capacity, sizeof(uint32_t)));
        auto* values = static_cast<V*>(engine_malloc(capacity * sizeof(V)));
        if (!keys || !values) {
            engine_free(keys);
            engine_free(values);
            return false;
        }
        std::swap(keys, keys_);
        std::swap(values, values_);
        size_t old_capacity = capacity_;
        capacity_ = capacity;
        for (size_t i = 0; i < old_capacity; i++) {
            if (!keys[i]) continue;
            size_t j = probe(keys[i]);
            while (keys_[j] != 0) j = (j + 1) & (capacity_ - 1);
            keys_[j] = keys[i];
            values_[j] = values[i];
        }
        engine_free(keys);
        engine_free(values);
        return true;
    }

    uint32_t* keys_ = nullptr;
    V* values_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
};
