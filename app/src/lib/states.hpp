// The managed states: exactly one value per type, registered by the set-up
// hook on the GUI thread before the first command; commands and tasks look
// them up by type afterwards (read-only from then on, any thread).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace qarn::app {

class States {
public:
    // False, with nothing changed, when a value of this type is registered already.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        return m_values.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    // The registered value, or null.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        return it == m_values.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_values;
};

} // namespace qarn::app
