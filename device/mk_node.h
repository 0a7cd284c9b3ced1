// The singly linked list of object pointers used for the device list and the
// command layer's handle lists. Nodes never own what they carry, except
// through drop() and destroy_objects(), which delete it.
#pragma once

#include <cstdint>

namespace r5 {

struct mk_node {
    mk_node *next = nullptr;
    void *data = nullptr;
};

class mk_node_list {
public:
    mk_node_list() = default;
    virtual ~mk_node_list();
    mk_node_list(const mk_node_list &) = delete;
    mk_node_list &operator=(const mk_node_list &) = delete;

    // Links a node carrying object at the tail; 1 when the list was empty,
    // else the number of nodes after appending.
    uint32_t append(void *object);
    // Unlinks the first node carrying object: 0 found, 1 not found.
    int unlink(void *object);
    bool contains(const void *object) const;
    // True when node is one of this list's cells (compared by address).
    bool contains_node(const mk_node *node) const;
    mk_node *head() const { return head_; }
    uint32_t size() const;
    // Destroys every node; carried objects are kept.
    void clear();

    // For lists of objects with a virtual destructor rooted in T.
    // drop deletes object and its node; 0x0A000001 (nothing deleted) when no
    // node carries it, so a stale pointer is never freed twice.
    template <class T> int drop(T *object);
    template <class T> void destroy_objects();

    uint32_t count = 0;  // owner-set value (the discoverer's refresh count)

private:
    mk_node *head_ = nullptr;
};

template <class T> int mk_node_list::drop(T *object) {
    if (object == nullptr || !contains(object))
        return 0x0A000001;
    unlink(object);
    delete object;
    return 0;
}

template <class T> void mk_node_list::destroy_objects() {
    for (mk_node *n = head_; n != nullptr; n = n->next)
        delete static_cast<T *>(n->data);
    clear();
}

}  // namespace r5
