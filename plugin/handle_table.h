// The host's table from token UID to Token API handle, so that a page opens
// a token once and later names it by its UID alone.
//
// Entries are matched by exact, case-sensitive comparison of the UID and are
// never removed. Not locked: the protocol serialises its callers.
#pragma once

#include <string>
#include <vector>

namespace r5::plugin {

class CHandleTable {
public:
    // Replaces the handle of the first entry with this UID, else appends.
    void store(const std::string &uid, void *handle);
    // Like store, but an empty handle for a UID without an entry is not
    // recorded: an empty entry resolves like no entry at all, and pages
    // must not be able to grow the table with names of their choosing.
    void store_if_useful(const std::string &uid, void *handle);
    // The first entry with this UID whose handle is not empty, or null.
    void *find(const std::string &uid) const;
    // The first entry whose handle is not empty, or null.
    void *first() const;
    size_t size() const { return entries_.size(); }

private:
    struct entry {
        std::string uid;
        void *handle = nullptr;
    };
    std::vector<entry> entries_;
};

}  // namespace r5::plugin
