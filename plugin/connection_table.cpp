#include "plugin/connection_table.h"

namespace r5::plugin {

bool connection_table::admit()
{
    while (size() >= limit_) {
        if (idle_.empty())
            return false;
        evict(idle_.front());
    }
    return true;
}

void connection_table::evict(connection_slot *c)
{
    busy(c);  // evicted once; its handlers finish it
    c->evicted_ = true;
    ++evicted_;
    c->evict();
}

void connection_table::enter(connection_slot *)
{
    ++count_;
}

void connection_table::leave(connection_slot *c)
{
    busy(c);
    if (c->evicted_) {
        c->evicted_ = false;
        --evicted_;
    }
    --count_;
}

void connection_table::idle(connection_slot *c)
{
    if (c->idle_)
        return;
    c->idle_pos_ = idle_.insert(idle_.end(), c);
    c->idle_ = true;
}

void connection_table::busy(connection_slot *c)
{
    if (!c->idle_)
        return;
    idle_.erase(c->idle_pos_);
    c->idle_ = false;
}

void connection_table::evict_idle()
{
    while (!idle_.empty())
        evict(idle_.front());
}

}  // namespace r5::plugin
