// device_discover: the refresh algorithm (mark, add), walking and purging
// the list of device objects.
#include <cstring>

#include "device/device_manager.h"

namespace r5 {

// Deletes every device object still linked, gone ones included.
device_discover::~device_discover() { list_.destroy_objects<device_base>(); }

size_t device_discover::enumerate(const char *, std::vector<std::string> &) { return 0; }

device_base *device_discover::make_device(const std::string &) { return nullptr; }

size_t device_discover::refresh(const char *filter) {
    // count_ is the number of paths the last enumeration found, not the list size. Gone objects
    // stay listed until purge, so get_count can exceed count_.
    count_ = update(nullptr, nullptr, filter);
    list_.count = static_cast<uint32_t>(count_);
    return count_;
}

size_t device_discover::update(size_t *gone, size_t *added, const char *filter) {
    const char *text = filter != nullptr ? filter : "";
    // filter_ keeps at most device_filter_max - 1 bytes of the text.
    filter_.assign(text, strnlen(text, device_filter_max - 1));

    std::vector<std::string> paths;
    paths.reserve(discover_max_paths);
    size_t n = enumerate(text, paths);
    // Clamps n to what enumerate actually stored and to discover_max_paths, so a class that
    // reports more than it wrote cannot make the loops read past paths.
    if (n > paths.size())
        n = paths.size();
    if (n > discover_max_paths)
        n = discover_max_paths;

    size_t missing = 0;
    // Marks by exact string match against the first n paths. Objects not found become gone but
    // stay linked.
    for (mk_node *node = list_.head(); node != nullptr; node = node->next) {
        device_base *dev = static_cast<device_base *>(node->data);
        bool found = false;
        for (size_t i = 0; i < n && !found; ++i)
            found = paths[i] == dev->get_path();
        dev->set_state(found ? device_present : device_gone);
        if (!found)
            ++missing;
    }

    size_t made = 0;
    // With duplicate paths, the second copy finds the object appended for the first and is
    // skipped. A null from make_device is skipped without a count.
    for (size_t i = 0; i < n; ++i) {
        bool listed = false;
        for (mk_node *node = list_.head(); node != nullptr && !listed; node = node->next)
            listed = paths[i] == static_cast<device_base *>(node->data)->get_path();
        if (listed)
            continue;
        device_base *dev = make_device(paths[i]);
        if (dev == nullptr)
            continue;
        list_.append(dev);
        dev->set_state(device_added);
        ++made;
    }
    if (gone != nullptr)
        *gone = missing;
    if (added != nullptr)
        *added = made;
    return n;
}

device_base *device_discover::get_device(size_t index) {
    // The bound is count_, but the walk is over list order, which includes gone objects. Index 0
    // is always the head.
    if (index >= count_)
        return nullptr;
    mk_node *node = list_.head();
    for (size_t i = 0; node != nullptr && i < index; ++i)
        node = node->next;
    return node_device(node);
}

size_t device_discover::get_count() { return list_.size(); }

device_base *device_discover::first(mk_node **cursor) {
    mk_node *node = list_.head();
    if (cursor != nullptr)
        *cursor = node;
    return node_device(node);
}

device_base *device_discover::next(mk_node **cursor) {
    if (cursor == nullptr)
        return nullptr;
    if (*cursor == nullptr)
        return first(cursor);
    // At the end the cursor stays on the last node, so further calls keep returning null.
    mk_node *node = (*cursor)->next;
    if (node == nullptr)
        return nullptr;
    *cursor = node;
    return node_device(node);
}

device_base *device_discover::node_device(mk_node *node) {
    return node != nullptr ? static_cast<device_base *>(node->data) : nullptr;
}

int device_discover::purge() {
    mk_node *node = list_.head();
    while (node != nullptr) {
        device_base *dev = static_cast<device_base *>(node->data);
        if (dev != nullptr && dev->get_state() == device_gone) {
            list_.unlink(dev);
            // Walks again from the head after each deletion rather than following the freed node's
            // link.
            delete dev;
            node = list_.head();
        } else {
            node = node->next;
        }
    }
    return 0;
}

// Does nothing here; device_manager overrides it.
int device_discover::remove(mk_node *) { return 0; }

bool device_discover::contains(const device_base *dev) { return dev != nullptr && list_.contains(dev); }

}  // namespace r5
