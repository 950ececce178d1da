/*
 * Holds the backend and a map from type to one type-erased state object, guarded by a mutex inside
 * m_shared. insert_state registers each type once, and find_state aborts when the type is missing.
 * find_state_or_null returns null instead of aborting.
 */
#include "platform/platform.hpp"

#include <cstdio>
#include <cstdlib>

namespace quillaret::platform {

App::App(std::shared_ptr<Backend> backend) : m_shared(std::make_shared<Shared>()) {
    m_shared->backend = std::move(backend);
}

void App::insert_state(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(m_shared->mutex);
    // emplace leaves an existing entry untouched, so a second registration aborts rather than
    // replacing it.
    if (!m_shared->states.emplace(type, std::move(value)).second) {
        std::fprintf(stderr, "state for type %s is already managed\n", type.name());
        std::abort();
    }
}

void* App::find_state(std::type_index type) const {
    std::lock_guard lock(m_shared->mutex);
    auto found = m_shared->states.find(type);
    if (found == m_shared->states.end()) {
        std::fprintf(stderr, "state for type %s is not managed\n", type.name());
        std::abort();
    }
    return found->second.get();
}

void* App::find_state_or_null(std::type_index type) const {
    std::lock_guard lock(m_shared->mutex);
    auto found = m_shared->states.find(type);
    return found == m_shared->states.end() ? nullptr : found->second.get();
}

}  // namespace quillaret::platform
