#pragma once
// A list whose copies share their elements until one of them changes: a record
// carrying months of history is copied, compared with its own copy and handed
// between steps without copying the history each time.
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

namespace orvel {

template <class T>
class SharedList {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    SharedList() = default;
    SharedList(std::vector<T> items)  // NOLINT: a list stands where a vector did
        : items_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

    const std::vector<T>& items() const { return items_ ? *items_ : none(); }
    operator const std::vector<T>&() const { return items(); }  // NOLINT: read as the vector it holds

    // The elements of this list alone, copied first while another list shares them.
    std::vector<T>& edit() {
        if (!items_) {
            items_ = std::make_shared<std::vector<T>>();
        } else if (items_.use_count() > 1) {
            items_ = std::make_shared<std::vector<T>>(*items_);
        } else {
            // The last other owner let go on another thread: its reads happen before our writes.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *items_;
    }

    size_type size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    const T& operator[](size_type index) const { return items()[index]; }
    const T& at(size_type index) const { return items().at(index); }
    const T& front() const { return items().front(); }
    const T& back() const { return items().back(); }

    iterator begin() { return edit().begin(); }
    iterator end() { return edit().end(); }
    T& operator[](size_type index) { return edit()[index]; }
    T& at(size_type index) { return edit().at(index); }
    T& front() { return edit().front(); }
    T& back() { return edit().back(); }
    void push_back(T item) { edit().push_back(std::move(item)); }
    void clear() { items_.reset(); }

    // Whether the two hold the very same elements, without comparing any.
    bool shares_with(const SharedList& other) const { return items_ == other.items_; }

    // Equal when they share their elements, without comparing them.
    bool operator==(const SharedList& other) const { return shares_with(other) || items() == other.items(); }

private:
    static const std::vector<T>& none() {
        static const std::vector<T> empty;
        return empty;
    }
    std::shared_ptr<std::vector<T>> items_;
};

}  // namespace orvel
