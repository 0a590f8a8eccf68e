#pragma once
// The connections being served and the phase each one is in. The accept loop keeps their number
// bounded and cuts the ones whose client is too slow, so that idle, dribbling or flooding clients
// can never hold every thread and descriptor and keep the owner's own requests out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <quolt/control.hpp>

#include "platform/platform.hpp"

namespace quolt::control {

class Connections {
  public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    enum class Phase {
        head,   // accepted, the request head not yet read
        body,   // reading the announced body
        reply,  // writing the reply, one piece after the other
        busy,   // routing: no deadline of ours
        // The reply is out (or given up) and the thread waits a moment for the client to close:
        // no deadline of ours, and no longer counted against the bound. The last phase.
        linger,
    };

    // `cut` ends a connection so that its thread wakes; `changed` tells the accept loop that a
    // slot came free or a deadline was set.
    Connections(Limits limits, std::function<void(platform::Handle)> cut,
                std::function<void()> changed);

    // A new connection in its head phase; the accept loop calls it only when not full().
    Id enter(platform::Handle connection);
    // The connection's request carried the owner token: it is never cut to make room, for as long
    // as it lives.
    void mark_owner(Id id);
    // Entering the phase the connection is in already starts its deadline again: the reply does
    // so before each piece it writes. Past as many lingering connections as the bound allows
    // served ones, entering the linger phase cuts the oldest lingering one that is not the owner's,
    // so that lingering, too, holds a bounded number of threads and descriptors.
    void enter_phase(Id id, Phase phase);
    // The thread is done with the connection and closes it right after.
    void leave(Id id);
    // Whether the connection was cut for being too slow or to make room: nothing more is sent.
    bool was_cut(Id id) const;

    // Whether the connections that count against the bound (all but the lingering ones) reach it.
    bool full() const;
    // Frees a slot: cuts the oldest counted connection that is not the owner's, whatever its
    // phase, unless a counted connection that was cut is still closing (its slot is on its way).
    // When every counted connection is the owner's, it cuts nothing.
    void make_room();
    // Cuts every connection whose phase has outlived its deadline.
    void cut_expired();
    // Cuts every connection that waits on its client alone: for its request head, or to close
    // after its reply. The service does so when it stops.
    void cut_waiting();
    // The earliest deadline of a connection not cut yet.
    std::optional<Clock::time_point> next_deadline() const;

  private:
    struct Entry {
        platform::Handle handle;
        Phase phase;
        Clock::time_point deadline;
        bool cut = false;
        bool owner = false;
    };

    void cut_entry(Entry& entry);
    // Cuts the oldest lingering entry (or, without `lingering`, the oldest counted one) that is
    // neither the owner's nor cut already.
    void cut_oldest(bool lingering);
    // How many entries are lingering, or how many count against the bound.
    std::size_t count(bool lingering) const;
    // How long the phase may last; nothing for a phase without a deadline.
    std::optional<Clock::duration> limit(Phase phase) const;

    const Limits limits_;
    const std::function<void(platform::Handle)> cut_;
    const std::function<void()> changed_;
    mutable std::mutex lock_;
    std::map<Id, Entry> entries_;  // by accept order, so the first waiting one is the oldest
    Id next_id_ = 0;
};

}  // namespace quolt::control
