/*
 * Keeps connection_table's counts of held, heavy and evicted connections, plus two idle lists
 * ordered by one shared clock. A connection goes through enter, then idle and busy as it waits and
 * works, possibly make_heavy, and finally leave. admit and make_heavy evict the oldest idle
 * connection while over their limit. Evicted connections stay in count_ until leave, but size()
 * subtracts them, so room is freed at once.
 */
#include "plugin/connection_table.h"

namespace r5::plugin {

connection_slot *connection_table::oldest_idle() {
    if (idle_.empty())
        return heavy_idle_.empty() ? nullptr : heavy_idle_.front();
    if (heavy_idle_.empty())
        return idle_.front();
    // Both lists are oldest first, so comparing the two fronts' idle_since_ picks the longest idle
    // of all.
    return heavy_idle_.front()->idle_since_ < idle_.front()->idle_since_ ? heavy_idle_.front()
                                                                         : idle_.front();
}

bool connection_table::admit() {
    while (size() >= limit_) {
        connection_slot *oldest = oldest_idle();
        if (oldest == nullptr)
            return false;
        // evict takes the connection off its idle list, so each pass removes a different one and
        // lowers size() by one.
        evict(oldest);
    }
    return true;
}

bool connection_table::make_heavy(connection_slot *c) {
    if (c->heavy_)
        return true;
    while (heavy_size() >= heavy_limit_) {
        if (heavy_idle_.empty())
            return false;
        evict(heavy_idle_.front());
    }
    // idle_list depends on heavy_. Going busy and then idle moves an idle connection from idle_ to
    // heavy_idle_, and gives it a fresh idle_since_.
    bool was_idle = c->idle_;
    busy(c);
    c->heavy_ = true;
    ++heavy_;
    if (was_idle)
        idle(c);
    return true;
}

void connection_table::evict(connection_slot *c) {
    busy(c);  // evicted once; its handlers finish it
    c->evicted_ = true;
    ++evicted_;
    if (c->heavy_)
        ++heavy_evicted_;
    c->evict();
}

void connection_table::enter(connection_slot *) { ++count_; }

void connection_table::leave(connection_slot *c) {
    busy(c);
    if (c->evicted_) {
        --evicted_;
        if (c->heavy_)
            --heavy_evicted_;
    }
    if (c->heavy_)
        --heavy_;
    c->evicted_ = false;
    c->heavy_ = false;
    --count_;
}

void connection_table::idle(connection_slot *c) {
    if (c->idle_)
        return;
    auto &list = idle_list(c);
    c->idle_pos_ = list.insert(list.end(), c);
    // The clock only increases, so every idle mark gets a later time than all earlier ones across
    // both lists.
    c->idle_since_ = ++clock_;
    c->idle_ = true;
}

void connection_table::busy(connection_slot *c) {
    if (!c->idle_)
        return;
    idle_list(c).erase(c->idle_pos_);
    c->idle_ = false;
}

void connection_table::evict_idle() {
    while (connection_slot *c = oldest_idle())
        evict(c);
}

}  // namespace r5::plugin
