// The connections of one listener, so that hostile or forgotten clients
// cannot keep others out: the table has a limit, and when it is full a new
// connection takes the place of the one that has been idle the longest
// (waiting for a request, or for a TLS client to speak). Connections that
// hold much memory (TLS sessions, about 70 KiB each in Asio's stream) have a
// smaller limit of their own, kept the same way. A connection whose request
// is being answered is never closed for room. Used on the listener's own
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

namespace r5::plugin {

class connection_table;

// What the table knows of a connection.
class connection_slot {
public:
    virtual ~connection_slot() = default;
    // Ends the connection at once (its handlers then see it closed).
    virtual void evict() = 0;

private:
    friend class connection_table;
    std::list<connection_slot *>::iterator idle_pos_;
    bool idle_ = false;
    bool evicted_ = false;
    bool heavy_ = false;
    uint64_t idle_since_ = 0;
};

class connection_table {
public:
    connection_table(size_t limit, size_t heavy_limit) : limit_(limit), heavy_limit_(heavy_limit) {}

    // Called before a new connection is served: true when there is room,
    // made if need be by evicting the connection idle the longest; false
    // when the table is full of busy connections.
    bool admit();

    void enter(connection_slot *c);
    void leave(connection_slot *c);

    // Before a connection becomes heavy: true when there is room among the
    // heavy ones, made as admit() makes it; then it counts as heavy until
    // it leaves.
    bool make_heavy(connection_slot *c);
    // Marks a connection idle (it may be evicted) or busy (it may not).
    void idle(connection_slot *c);
    void busy(connection_slot *c);

    // Evicts every idle connection (at stop).
    void evict_idle();

    // Connections held, not counting those evicted and about to go.
    size_t size() const { return count_ - evicted_; }
    size_t heavy_size() const { return heavy_ - heavy_evicted_; }
    size_t idle_count() const { return idle_.size() + heavy_idle_.size(); }
    size_t limit() const { return limit_; }

private:
    void evict(connection_slot *c);

    std::list<connection_slot *> &idle_list(connection_slot *c) { return c->heavy_ ? heavy_idle_ : idle_; }
    // The idle connection to evict for room: the longest idle of both kinds.
    connection_slot *oldest_idle();

    size_t limit_;
    size_t heavy_limit_;
    size_t count_ = 0;
    size_t evicted_ = 0;
    size_t heavy_ = 0;
    size_t heavy_evicted_ = 0;
    uint64_t clock_ = 0;                       // orders idle times across both lists
    std::list<connection_slot *> idle_;        // oldest first
    std::list<connection_slot *> heavy_idle_;  // oldest first
};

}  // namespace r5::plugin
