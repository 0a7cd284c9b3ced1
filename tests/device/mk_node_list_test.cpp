// mk_node_list: append counts, unlink, drop, destroy_objects, clear.
#include <gtest/gtest.h>

#include <memory>

#include "device/mk_node.h"

namespace r5 {
namespace {

// Its destructor bumps the shared counter, so a test can count exactly how many carried objects a
// list operation deleted.
struct tracked {
    explicit tracked(int *deaths) : deaths_(deaths) {}
    virtual ~tracked() { ++*deaths_; }
    int *deaths_;
};

// Follows next from head and collects each node's data pointer, giving the list's order as a
// vector that one EXPECT_EQ can compare.
std::vector<void *> walk(const mk_node_list &list) {
    std::vector<void *> out;
    for (mk_node *n = list.head(); n != nullptr; n = n->next)
        out.push_back(n->data);
    return out;
}

// append returns the node count after the append: 1 on an empty list, then 2 and 3, matching
// size().
TEST(MkNodeList, AppendReturnsOneOnEmptyThenNodeCount) {
    mk_node_list list;
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(list.append(&a), 1u);
    EXPECT_EQ(list.append(&b), 2u);
    EXPECT_EQ(list.append(&c), 3u);
    EXPECT_EQ(walk(list), (std::vector<void *>{&a, &b, &c}));
    EXPECT_EQ(list.size(), 3u);
}

TEST(MkNodeList, UnlinkMissingObjectLeavesListUnchanged) {
    mk_node_list list;
    int a = 0, b = 0, missing = 0;
    list.append(&a);
    list.append(&b);
    EXPECT_EQ(list.unlink(&missing), 1);
    EXPECT_EQ(walk(list), (std::vector<void *>{&a, &b}));
}

// With a, b, a carried, the first unlink takes only the head carrier and leaves b, a. Each later
// unlink returns 0 until the list is empty, and then unlink of b returns 1 as for a missing
// object.
TEST(MkNodeList, UnlinkRemovesOnlyTheFirstCarrier) {
    mk_node_list list;
    int a = 0, b = 0;
    list.append(&a);
    list.append(&b);
    list.append(&a);
    EXPECT_EQ(list.unlink(&a), 0);
    EXPECT_EQ(walk(list), (std::vector<void *>{&b, &a}));
    EXPECT_EQ(list.unlink(&a), 0);
    EXPECT_EQ(list.unlink(&b), 0);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(list.unlink(&b), 1);
}

// drop<tracked> frees the carried object (deaths goes from 0 to 1) and removes its node.
// destroy_objects then frees y, so the test leaks nothing.
TEST(MkNodeList, DropDeletesCarriedObjectAndItsNode) {
    int deaths = 0;
    mk_node_list list;
    tracked *x = new tracked(&deaths);
    tracked *y = new tracked(&deaths);
    list.append(x);
    list.append(y);
    EXPECT_EQ(list.drop<tracked>(x), 0);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(walk(list), (std::vector<void *>{y}));
    list.destroy_objects<tracked>();
    EXPECT_EQ(deaths, 2);
}

TEST(MkNodeList, DropOfUncarriedObjectDeletesNothing) {
    int deaths = 0;
    int outsider_deaths = 0;
    // A heap object, so that a wrong delete would be caught by the sanitizer
    // rather than being a delete of a stack address.
    auto outsider = std::make_unique<tracked>(&outsider_deaths);
    mk_node_list list;
    // On an empty list as on a filled one: a stale handle is never freed.
    EXPECT_EQ(list.drop<tracked>(outsider.get()), 0x0A000001);
    tracked *x = new tracked(&deaths);
    list.append(x);
    EXPECT_EQ(list.drop<tracked>(outsider.get()), 0x0A000001);
    EXPECT_EQ(outsider_deaths, 0);
    EXPECT_EQ(deaths, 0);
    // The failed drop left x's node in place.
    EXPECT_EQ(list.size(), 1u);
    // A null pointer gets the same code as an uncarried object and deletes nothing.
    EXPECT_EQ(list.drop<tracked>(nullptr), 0x0A000001);
    list.destroy_objects<tracked>();
    EXPECT_EQ(deaths, 1);
}

TEST(MkNodeList, DestroyObjectsDeletesEveryObjectAndEmptiesList) {
    int deaths = 0;
    mk_node_list list;
    for (int i = 0; i < 4; ++i)
        list.append(new tracked(&deaths));
    list.destroy_objects<tracked>();
    EXPECT_EQ(deaths, 4);
    EXPECT_EQ(list.head(), nullptr);
    // After destroy_objects the list can be used again, and append counts from 1.
    EXPECT_EQ(list.append(new tracked(&deaths)), 1u);
    list.destroy_objects<tracked>();
    EXPECT_EQ(deaths, 5);
}

// deaths staying 0 shows that neither clear nor the destructor of a list still holding &a deletes
// its carried objects; a and b live on the stack.
TEST(MkNodeList, ClearAndDestructionKeepCarriedObjects) {
    int deaths = 0;
    tracked a(&deaths), b(&deaths);
    {
        mk_node_list list;
        list.append(&a);
        list.append(&b);
        list.clear();
        EXPECT_EQ(list.head(), nullptr);
        EXPECT_EQ(list.size(), 0u);
        list.append(&a);
    }
    EXPECT_EQ(deaths, 0);
}

// contains_node matches node addresses, not carried data: foreign carries &a just like the head
// node yet is not found, and null is not found.
TEST(MkNodeList, ContainsNodeComparesCellsByAddress) {
    mk_node_list list;
    int a = 0;
    list.append(&a);
    mk_node foreign;
    foreign.data = &a;
    EXPECT_TRUE(list.contains_node(list.head()));
    EXPECT_FALSE(list.contains_node(&foreign));
    EXPECT_FALSE(list.contains_node(nullptr));
}

}  // namespace
}  // namespace r5
