#pragma once
// The shared state objects registered at start-up, found by type. A command
// borrows the registered object for the length of its call, never a copy.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace orvel {

class StateRegistry {
public:
    // Registers (or replaces) the object of type T.
    template <class T>
    void manage(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        objects_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(object));
    }

    // The object of that type, or nullptr when start-up did not register one.
    std::shared_ptr<void> find(std::type_index type) const {
        std::lock_guard lock(mutex_);
        auto found = objects_.find(type);
        return found == objects_.end() ? nullptr : found->second;
    }

    template <class T>
    std::shared_ptr<T> find() const {
        return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace orvel
