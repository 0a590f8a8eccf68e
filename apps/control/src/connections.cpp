#include "connections.hpp"

namespace quolt::control {

Connections::Connections(Limits limits, std::function<void(platform::Handle)> cut,
                         std::function<void()> changed)
    : limits_(limits), cut_(std::move(cut)), changed_(std::move(changed)) {}

Connections::Id Connections::enter(platform::Handle connection) {
    std::lock_guard hold(lock_);
    const Id id = next_id_++;
    entries_.emplace(id, Entry{connection, Phase::head, Clock::now() + limits_.head});
    return id;
}

std::optional<Connections::Clock::duration> Connections::limit(Phase phase) const {
    switch (phase) {
        case Phase::head:
            return limits_.head;
        case Phase::body:
            return limits_.body;
        case Phase::reply:
            return limits_.reply;
        case Phase::busy:
            break;
    }
    return std::nullopt;
}

void Connections::enter_phase(Id id, Phase phase) {
    const auto phase_limit = limit(phase);
    bool new_deadline = false;
    {
        std::lock_guard hold(lock_);
        const auto found = entries_.find(id);
        if (found == entries_.end()) return;
        Entry& entry = found->second;
        // A deadline started again in the same phase only moves later: the accept loop wakes at
        // the old one, finds nothing due and waits anew, so it needs no word of it.
        new_deadline = phase_limit && entry.phase != phase;
        entry.phase = phase;
        if (phase_limit) entry.deadline = Clock::now() + *phase_limit;
    }
    if (new_deadline) changed_();
}

void Connections::leave(Id id) {
    bool was_full = false;
    {
        std::lock_guard hold(lock_);
        was_full = entries_.size() >= limits_.connections;
        entries_.erase(id);
    }
    if (was_full) changed_();
}

bool Connections::was_cut(Id id) const {
    std::lock_guard hold(lock_);
    const auto found = entries_.find(id);
    return found != entries_.end() && found->second.cut;
}

bool Connections::full() const {
    std::lock_guard hold(lock_);
    return entries_.size() >= limits_.connections;
}

// Only under lock_: while the entry is listed, its thread has not closed the descriptor, so the
// cut cannot reach a descriptor that was reused for something else.
void Connections::cut_entry(Entry& entry) {
    entry.cut = true;
    cut_(entry.handle);
}

void Connections::make_room() {
    std::lock_guard hold(lock_);
    for (const auto& [id, entry] : entries_)
        if (entry.cut) return;
    for (auto& [id, entry] : entries_) {
        if (entry.phase == Phase::head) {
            cut_entry(entry);
            return;
        }
    }
}

void Connections::cut_expired() {
    std::lock_guard hold(lock_);
    const auto now = Clock::now();
    for (auto& [id, entry] : entries_)
        if (entry.phase != Phase::busy && !entry.cut && entry.deadline <= now) cut_entry(entry);
}

void Connections::cut_waiting() {
    std::lock_guard hold(lock_);
    for (auto& [id, entry] : entries_)
        if (entry.phase == Phase::head && !entry.cut) cut_entry(entry);
}

std::optional<Connections::Clock::time_point> Connections::next_deadline() const {
    std::lock_guard hold(lock_);
    std::optional<Clock::time_point> earliest;
    for (const auto& [id, entry] : entries_)
        if (entry.phase != Phase::busy && !entry.cut && (!earliest || entry.deadline < *earliest))
            earliest = entry.deadline;
    return earliest;
}

}  // namespace quolt::control
