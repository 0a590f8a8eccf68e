/*
 * Keeps a table of open connections behind one mutex: a connection is entered, moves through its
 * phases and leaves, while other calls scan the table for what to cut. Cutting only flags an entry
 * and calls cut_; the entry stays listed, and holds its slot unless it lingers, until leave erases
 * it. The mutex is not recursive and cut_ runs while it is held, so cut_ must not call back into
 * this class; changed_ is called after the mutex is released.
 */
#include "connections.hpp"

namespace quolt::control {

Connections::Connections(Limits limits, std::function<void(platform::Handle)> cut,
                         std::function<void()> changed)
    : limits_(limits), cut_(std::move(cut)), changed_(std::move(changed)) {}

Connections::Id Connections::enter(platform::Handle connection) {
    std::lock_guard hold(lock_);
    const Id id = next_id_++;
    // Ids only grow, so walking the map from its start meets the longest-accepted connection
    // first.
    entries_.emplace(id, Entry{connection, Phase::head, Clock::now() + limits_.head});
    return id;
}

void Connections::mark_owner(Id id) {
    std::lock_guard hold(lock_);
    if (const auto found = entries_.find(id); found != entries_.end()) found->second.owner = true;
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
        case Phase::linger:
            break;
    }
    // An empty result makes the deadline scans skip the entry, so the old deadline still stored in
    // it has no effect.
    return std::nullopt;
}

std::size_t Connections::count(bool lingering) const {
    std::size_t counted = 0;
    for (const auto& [id, entry] : entries_)
        if ((entry.phase == Phase::linger) == lingering) ++counted;
    return counted;
}

void Connections::enter_phase(Id id, Phase phase) {
    const auto phase_limit = limit(phase);
    bool wake = false;
    {
        std::lock_guard hold(lock_);
        const auto found = entries_.find(id);
        if (found == entries_.end()) return;
        Entry& entry = found->second;
        // Must be worked out before the phase changes, while this entry still counts: with a bound
        // of 64 and 64 counted, its move to linger leaves 63 and wakes the loop; with 63 counted
        // there was room already.
        const bool slot_freed = phase == Phase::linger && entry.phase != Phase::linger &&
                                count(false) >= limits_.connections;
        // A deadline started again in the same phase only moves later: the accept loop wakes at
        // the old one, finds nothing due and waits anew, so it needs no word of it.
        wake = slot_freed || (phase_limit && entry.phase != phase);
        entry.phase = phase;
        if (phase_limit) entry.deadline = Clock::now() + *phase_limit;
        // Counts this entry too, as its phase is already set; age goes by accept order, so the one
        // cut may be this very connection.
        if (phase == Phase::linger && count(true) > limits_.connections) cut_oldest(true);
    }
    if (wake) changed_();
}

void Connections::leave(Id id) {
    bool slot_freed = false;
    {
        std::lock_guard hold(lock_);
        const auto found = entries_.find(id);
        if (found == entries_.end()) return;
        // A lingering entry gave up its slot earlier, so its leaving frees none.
        slot_freed = found->second.phase != Phase::linger && count(false) >= limits_.connections;
        entries_.erase(found);
    }
    if (slot_freed) changed_();
}

bool Connections::was_cut(Id id) const {
    std::lock_guard hold(lock_);
    const auto found = entries_.find(id);
    return found != entries_.end() && found->second.cut;
}

bool Connections::full() const {
    std::lock_guard hold(lock_);
    return count(false) >= limits_.connections;
}

// Only under lock_: while the entry is listed, its thread has not closed the descriptor, so the
// cut cannot reach a descriptor that was reused for something else.
void Connections::cut_entry(Entry& entry) {
    entry.cut = true;
    cut_(entry.handle);
}

void Connections::cut_oldest(bool lingering) {
    for (auto& [id, entry] : entries_) {
        // Passing over entries already cut lets a repeated call reach the next oldest.
        if ((entry.phase == Phase::linger) == lingering && !entry.owner && !entry.cut) {
            cut_entry(entry);
            return;
        }
    }
}

void Connections::make_room() {
    std::lock_guard hold(lock_);
    for (const auto& [id, entry] : entries_)
        if (entry.cut && entry.phase != Phase::linger) return;
    cut_oldest(false);
}

void Connections::cut_expired() {
    std::lock_guard hold(lock_);
    const auto now = Clock::now();
    // The owner's connections are not spared here.
    for (auto& [id, entry] : entries_)
        if (limit(entry.phase) && !entry.cut && entry.deadline <= now) cut_entry(entry);
}

void Connections::cut_waiting() {
    std::lock_guard hold(lock_);
    for (auto& [id, entry] : entries_)
        if ((entry.phase == Phase::head || entry.phase == Phase::linger) && !entry.cut)
            cut_entry(entry);
}

std::optional<Connections::Clock::time_point> Connections::next_deadline() const {
    std::lock_guard hold(lock_);
    std::optional<Clock::time_point> earliest;
    // A cut entry is left out, or its past deadline would be returned until its thread leaves.
    for (const auto& [id, entry] : entries_)
        if (limit(entry.phase) && !entry.cut && (!earliest || entry.deadline < *earliest))
            earliest = entry.deadline;
    return earliest;
}

}  // namespace quolt::control
