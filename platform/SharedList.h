// A list whose copies cost O(1): they share its elements, kept in chunks of fixed capacity that are
// only ever appended to. A copy sees the slots below its own end, which nobody changes again; an
// append writes the slot past its list's end when no other copy has claimed it, and otherwise
// starts a chunk of its own from its part of that one (fewer than a chunk's elements). Dropping
// from the front moves the list's start; the chunks it left go when the next spine is made.
//
// Copies may be read and appended to on different threads; one list object is one thread's at a
// time, like any value.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace bw {

namespace shared_list_detail {

// Slots [0, claimed) are taken, each constructed by the one that claimed it; nothing else writes.
template <typename U>
class AppendOnlySlots {
public:
    explicit AppendOnlySlots(size_t capacity) : capacity_(capacity), slots_(std::allocator<U>().allocate(capacity)) {}
    ~AppendOnlySlots() {
        const size_t n = claimed_.load(std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i) std::destroy_at(slots_ + i);
        std::allocator<U>().deallocate(slots_, capacity_);
    }
    AppendOnlySlots(const AppendOnlySlots&) = delete;
    AppendOnlySlots& operator=(const AppendOnlySlots&) = delete;

    size_t capacity() const { return capacity_; }
    // Constructs `value` at `at` when `at` is the first free slot: false when another copy took it.
    bool tryAppend(size_t at, U&& value) {
        static_assert(std::is_nothrow_move_constructible_v<U>);
        if (at >= capacity_) return false;
        size_t expected = at;
        if (!claimed_.compare_exchange_strong(expected, at + 1, std::memory_order_acq_rel)) return false;
        std::construct_at(slots_ + at, std::move(value));
        return true;
    }
    const U& operator[](size_t i) const { return slots_[i]; }

private:
    const size_t capacity_;
    U* const slots_;
    std::atomic<size_t> claimed_{0};
};

}  // namespace shared_list_detail

template <typename T, size_t chunkSize = 64>
class SharedList {
    using Chunk = shared_list_detail::AppendOnlySlots<T>;
    using Spine = shared_list_detail::AppendOnlySlots<std::shared_ptr<Chunk>>;
    static constexpr size_t minSpine = 4;

public:
    using value_type = T;
    using size_type = size_t;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        const_iterator(const SharedList* list, size_t index) : list_(list), index_(index) {}
        reference operator*() const { return (*list_)[index_]; }
        pointer operator->() const { return &(*list_)[index_]; }
        reference operator[](difference_type n) const { return (*list_)[size_t(difference_type(index_) + n)]; }
        const_iterator& operator++() { return ++index_, *this; }
        const_iterator operator++(int) { auto before = *this; ++index_; return before; }
        const_iterator& operator--() { return --index_, *this; }
        const_iterator operator--(int) { auto before = *this; --index_; return before; }
        const_iterator& operator+=(difference_type n) { return index_ = size_t(difference_type(index_) + n), *this; }
        const_iterator& operator-=(difference_type n) { return *this += -n; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return difference_type(a.index_) - difference_type(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

    private:
        const SharedList* list_ = nullptr;
        size_t index_ = 0;
    };
    using iterator = const_iterator;

    SharedList() = default;
    SharedList(const SharedList&) = default;
    SharedList& operator=(const SharedList&) = default;
    // A list moved from is empty, as a vector is.
    SharedList(SharedList&& other) noexcept
        : spine_(std::move(other.spine_)), begin_(std::exchange(other.begin_, 0)), end_(std::exchange(other.end_, 0)) {}
    SharedList& operator=(SharedList&& other) noexcept {
        if (this == &other) return *this;
        spine_ = std::move(other.spine_);
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
        return *this;
    }
    SharedList(std::initializer_list<T> values) {
        for (const T& value : values) push_back(value);
    }

    size_t size() const { return end_ - begin_; }
    bool empty() const { return end_ == begin_; }
    const T& operator[](size_t i) const { return at(begin_ + i); }
    const T& front() const { return (*this)[0]; }
    const T& back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    void push_back(T value) {
        const size_t slot = end_ % chunkSize;
        if (slot == 0) {
            auto chunk = std::make_shared<Chunk>(chunkSize);
            chunk->tryAppend(0, std::move(value));
            if (spine_ && spine_->tryAppend(end_ / chunkSize, std::shared_ptr<Chunk>(chunk)))
                ++end_;
            else
                respine(std::move(chunk));  // full, or another copy's chunk is there
            return;
        }
        Chunk& tail = *(*spine_)[end_ / chunkSize];
        if (tail.tryAppend(slot, std::move(value))) {
            ++end_;
            return;
        }
        // Another copy appended here first: this list goes on in a chunk of its own.
        auto own = std::make_shared<Chunk>(chunkSize);
        for (size_t i = 0; i < slot; ++i) own->tryAppend(i, T(tail[i]));
        own->tryAppend(slot, std::move(value));
        respine(std::move(own));
    }
    // Drops the first `n` elements (all when there are fewer).
    void drop_front(size_t n) { begin_ += std::min(n, size()); }
    void clear() { *this = SharedList(); }

    // Whether this list and `other` keep their elements in the same storage (a copy and its source do).
    bool sharesStorageWith(const SharedList& other) const { return spine_ && spine_ == other.spine_; }

    friend bool operator==(const SharedList& a, const SharedList& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size();) {
            const Chunk& ca = a.chunkOf(a.begin_ + i);
            const Chunk& cb = b.chunkOf(b.begin_ + i);
            const size_t run = std::min({a.size() - i, chunkSize - (a.begin_ + i) % chunkSize,
                                         chunkSize - (b.begin_ + i) % chunkSize});
            // Copies share their chunks: the same slots of one chunk hold the same elements.
            if (&ca != &cb || (a.begin_ + i) % chunkSize != (b.begin_ + i) % chunkSize)
                for (size_t k = 0; k < run; ++k)
                    if (!(a[i + k] == b[i + k])) return false;
            i += run;
        }
        return true;
    }
    friend bool operator==(const SharedList& a, const std::vector<T>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    const Chunk& chunkOf(size_t index) const { return *(*spine_)[index / chunkSize]; }
    const T& at(size_t index) const { return chunkOf(index)[index % chunkSize]; }

    // A spine of this list's own, from the chunk of its first element on, with room to grow; `last`
    // (the chunk of its end, holding one element more) comes last.
    void respine(std::shared_ptr<Chunk> last) {
        const size_t first = begin_ / chunkSize;
        const size_t stop = end_ / chunkSize;
        const size_t live = stop - first + 1;
        auto spine = std::make_shared<Spine>(std::max(minSpine, 2 * live));
        for (size_t c = first; c < stop; ++c) spine->tryAppend(c - first, std::shared_ptr<Chunk>((*spine_)[c]));
        spine->tryAppend(live - 1, std::move(last));
        spine_ = std::move(spine);
        begin_ -= first * chunkSize;
        end_ -= first * chunkSize;
        ++end_;
    }

    std::shared_ptr<Spine> spine_;
    // Element positions from the spine's first slot.
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace bw
