// The connections of one listener, so that hostile or forgotten clients
// cannot keep others out: the table has a limit, and when it is full a new
// connection takes the place of the one that has been idle the longest
// (waiting for a request, or for a TLS client to speak). A connection whose
// request is being answered is never closed for room. Used on the
// listener's own thread only.
#pragma once

#include <cstddef>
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
};

class connection_table {
public:
    explicit connection_table(size_t limit) : limit_(limit) {}

    // Called before a new connection is served: true when there is room,
    // made if need be by evicting the connection idle the longest; false
    // when the table is full of busy connections.
    bool admit();

    void enter(connection_slot *c);
    void leave(connection_slot *c);
    // Marks a connection idle (it may be evicted) or busy (it may not).
    void idle(connection_slot *c);
    void busy(connection_slot *c);

    // Evicts every idle connection (at stop).
    void evict_idle();

    // Connections held, not counting those evicted and about to go.
    size_t size() const { return count_ - evicted_; }
    size_t idle_count() const { return idle_.size(); }
    size_t limit() const { return limit_; }

private:
    void evict(connection_slot *c);

    size_t limit_;
    size_t count_ = 0;
    size_t evicted_ = 0;
    std::list<connection_slot *> idle_;  // oldest first
};

}  // namespace r5::plugin
