// mk_node_list: a singly linked list of object pointers, walked from the head.
#include "device/mk_node.h"

namespace r5 {

mk_node_list::~mk_node_list() { clear(); }

// Walks to the tail on every call, so appending costs the length of the list. The count returned
// includes the new node.
uint32_t mk_node_list::append(void *object) {
    mk_node *node = new mk_node;
    node->data = object;
    if (head_ == nullptr) {
        head_ = node;
        return 1;
    }
    uint32_t n = 1;
    mk_node *tail = head_;
    while (tail->next != nullptr) {
        tail = tail->next;
        ++n;
    }
    tail->next = node;
    return n + 1;
}

int mk_node_list::unlink(void *object) {
    // link points at whichever pointer refers to the current node (head_ or a previous next), so
    // removing the head needs no special case.
    mk_node **link = &head_;
    while (*link != nullptr) {
        mk_node *node = *link;
        if (node->data == object) {
            *link = node->next;
            node->next = nullptr;
            node->data = nullptr;
            // Only the node is deleted; the object it carried is left to its owner.
            delete node;
            return 0;
        }
        link = &node->next;
    }
    return 1;
}

bool mk_node_list::contains(const void *object) const {
    for (const mk_node *n = head_; n != nullptr; n = n->next)
        if (n->data == object)
            return true;
    return false;
}

// Compares cell addresses rather than carried objects, so a node pointer kept from an earlier walk
// can be checked before it is used.
bool mk_node_list::contains_node(const mk_node *node) const {
    for (const mk_node *n = head_; n != nullptr; n = n->next)
        if (n == node)
            return true;
    return false;
}

uint32_t mk_node_list::size() const {
    uint32_t n = 0;
    for (const mk_node *p = head_; p != nullptr; p = p->next)
        ++n;
    return n;
}

void mk_node_list::clear() {
    mk_node *n = head_;
    // head_ is cleared before any node is freed, so the list already reads as empty while the walk
    // runs.
    head_ = nullptr;
    while (n != nullptr) {
        mk_node *next = n->next;
        n->next = nullptr;
        n->data = nullptr;
        delete n;
        n = next;
    }
}

}  // namespace r5
