/*
 * Keeps UID and handle pairs in a vector that is searched from the front. store and
 * store_if_useful write entries, while find and first skip any entry whose handle is null, so a
 * cleared entry stays in the vector but resolves as absent.
 */
#include "plugin/handle_table.h"

namespace r5::plugin {

void CHandleTable::store(const std::string &uid, void *handle) {
    for (auto &e : entries_) {
        if (e.uid == uid) {
            e.handle = handle;
            return;
        }
    }
    entries_.push_back(entry{uid, handle});
}

void CHandleTable::store_if_useful(const std::string &uid, void *handle) {
    // A null handle can only clear an entry that already exists, so requests that name new UIDs
    // with no handle leave size() unchanged.
    if (handle == nullptr) {
        for (auto &e : entries_) {
            if (e.uid == uid) {
                e.handle = nullptr;
                return;
            }
        }
        return;
    }
    store(uid, handle);
}

void *CHandleTable::find(const std::string &uid) const {
    for (const auto &e : entries_) {
        if (e.uid == uid && e.handle != nullptr)
            return e.handle;
    }
    return nullptr;
}

void *CHandleTable::first() const {
    for (const auto &e : entries_) {
        if (e.handle != nullptr)
            return e.handle;
    }
    return nullptr;
}

}  // namespace r5::plugin
