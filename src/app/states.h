// Shared states found by their type, as the shell's typed state. They are registered during
// start-up and the setup hook only; afterwards the registry is read from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

#include "app/result.h"

namespace trelm::app {

class States {
public:
    template <typename T>
    void manage(std::shared_ptr<T> state) {
        std::unique_lock lock(mutex_);
        states_[std::type_index(typeid(T))] = std::move(state);
    }

    // The registered state of type T, or null when none was registered.
    template <typename T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(mutex_);
        auto found = states_.find(std::type_index(typeid(T)));
        if (found == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

    // The registered state of type T; a missing one is a broken start-up, so the process ends.
    template <typename T>
    std::shared_ptr<T> require() const {
        auto state = get<T>();
        if (!state) trelm_panic("état partagé absent");
        return state;
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace trelm::app
