// The intrusive list: count kept right by every removal, walker moves through a singly linked
// list, and clear/destroy handing each node to destructItem once.
#include <gtest/gtest.h>

#include <vector>

#include "lists/lite_linked_list.h"

namespace {

// Exercises the intrusive list, whose items derive from LiteListNode and carry the link
// themselves, so a node can be in only one list at a time. Most tests use stack nodes with a list
// that merely records what it is handed; the last ones use heap items that the list deletes. As
// the links run forward only, moving back or removing a node depends on finding the one before it,
// and the tests aim at the head, the tail and nodes that are not in the list.
struct Plain : LiteListNode {
    explicit Plain(int v) : value(v) {}
    int value;
};

// A polymorphic item: its node follows the vtable pointer, so the casts must adjust.
struct Poly : LiteListNode {
    Poly(int v, std::vector<int>* log) : value(v), deletedLog(log) {}
    // Logs each deletion; the log has to outlive the list that deletes the item.
    virtual ~Poly() { deletedLog->push_back(value); }
    int value;
    std::vector<int>* deletedLog;
};

// A list of stack nodes that records what clear hands over.
class RecordingList : public LiteList {
public:
    // Clears while the override and handed still exist; in the base destructor the call would not
    // reach them.
    ~RecordingList() override { clear(); }
    // The cast holds only because nothing but Plain nodes goes into this list.
    void destructItem(LiteListNode* node) override { handed.push_back(static_cast<Plain*>(node)->value); }
    std::vector<int> handed;
};

class LiteListTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& n : nodes) list.add(&n);
    }
    std::vector<int> values() {
        std::vector<int> out;
        LiteListWalker w(list);
        while (auto* n = w.next()) out.push_back(static_cast<Plain*>(n)->value);
        return out;
    }
    // Declared before list and so destroyed after it, since the list's destructor still walks
    // these nodes.
    Plain nodes[3]{Plain(1), Plain(2), Plain(3)};
    RecordingList list;
};

// Takes out the head, the middle and the tail in turn, each from a fresh list. unlink is given the
// list because the count, head and tail are kept there, not in the node.
TEST_F(LiteListTest, UnlinkKeepsCountHeadAndTailRight) {
    struct {
        int index;
        std::vector<int> left;
    } const cases[] = {{0, {2, 3}}, {1, {1, 3}}, {2, {1, 2}}};
    for (const auto& c : cases) {
        RecordingList l;
        Plain n[3]{Plain(1), Plain(2), Plain(3)};
        for (auto& x : n) l.add(&x);
        n[c.index].unlink(l);
        EXPECT_EQ(l.itemCount(), 2u) << "unlink of node " << c.index;
        std::vector<int> seen;
        // Follows the raw next pointers, so the links are checked without relying on the walker.
        for (auto* p = l.firstItem(); p != nullptr; p = p->next) seen.push_back(static_cast<Plain*>(p)->value);
        EXPECT_EQ(seen, c.left);
        EXPECT_EQ(static_cast<Plain*>(l.lastItem())->value, c.left.back());
        Plain tail(9);
        l.add(&tail);  // a right tail links the new node after the last one
        EXPECT_EQ(l.itemCount(), 3u);
        // Needed before the end of the loop body: n and tail are declared after l and are
        // destroyed first, so l must not still point at them.
        l.clear();
        EXPECT_EQ(l.handed, (std::vector<int>{c.left[0], c.left[1], 9}));
    }
}

// The node is not found, so the count must not drop.
TEST_F(LiteListTest, UnlinkOfAStrangerChangesNothing) {
    Plain stranger(7);
    stranger.unlink(list);
    EXPECT_EQ(list.itemCount(), 3u);
    EXPECT_EQ(values(), (std::vector<int>{1, 2, 3}));
}

// Head and tail are the same node here, and both must become null.
TEST_F(LiteListTest, UnlinkOfTheOnlyNodeEmptiesTheList) {
    RecordingList l;
    Plain only(1);
    l.add(&only);
    only.unlink(l);
    EXPECT_EQ(l.itemCount(), 0u);
    EXPECT_EQ(l.firstItem(), nullptr);
    EXPECT_EQ(l.lastItem(), nullptr);
}

TEST_F(LiteListTest, WalkerPreviousFromHeadGoesBeforeFirst) {
    LiteListWalker w(list);
    EXPECT_EQ(w.nextItem(), &nodes[0]);
    EXPECT_EQ(w.current(), nullptr) << "nextItem does not move";
    w.last();
    EXPECT_EQ(w.previous(), &nodes[1]);
    EXPECT_EQ(w.previous(), &nodes[0]);
    EXPECT_EQ(w.previous(), nullptr);
    EXPECT_EQ(w.current(), nullptr);
    EXPECT_EQ(w.previous(), nullptr);
    // Given a node, previous() starts from that node and not from the cursor, which stood before
    // the first, and moves the cursor to the result.
    EXPECT_EQ(w.previous(&nodes[2]), &nodes[1]);
    EXPECT_EQ(w.current(), &nodes[1]);
    w.last();
    EXPECT_EQ(w.next(), nullptr);
    EXPECT_EQ(w.current(), &nodes[2]);
}

// Extracting 2 moves the cursor to 3; extracting 3, the tail, moves it before the first and leaves
// only 1. The two nodes then go back in around 1, which gives 2, 1, 3.
TEST_F(LiteListTest, WalkerExtractInsertAndLocate) {
    LiteListWalker w(list);
    w.first();
    w.next();
    EXPECT_EQ(w.extractCurrent(), &nodes[1]);
    EXPECT_EQ(w.current(), &nodes[2]);
    EXPECT_EQ(list.itemCount(), 2u);
    EXPECT_EQ(w.extractCurrent(), &nodes[2]);
    EXPECT_EQ(w.current(), nullptr);
    EXPECT_EQ(list.lastItem(), &nodes[0]);
    EXPECT_EQ(list.itemCount(), 1u);

    w.first();
    w.insertHere(&nodes[2]);  // after the last: the new tail
    EXPECT_EQ(list.lastItem(), &nodes[2]);
    w.top();
    w.insertHere(&nodes[1]);  // before the first: the new head
    EXPECT_EQ(values(), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(list.itemCount(), 3u);

    Plain stranger(9);
    w.first();
    // A failed search leaves the cursor on the head, which is nodes[1] by now.
    EXPECT_EQ(w.locate(&stranger), nullptr);
    EXPECT_EQ(w.current(), &nodes[1]);
    EXPECT_EQ(w.locate(&nodes[2]), &nodes[2]);
}

// Returns the node the cursor moves to, not the one removed, which may already be freed;
// extractCurrent returns the removed one. Before the first node nothing is handed over and the
// result is null.
TEST_F(LiteListTest, DeleteCurrentHandsTheNodeToDestructItem) {
    LiteListWalker w(list);
    EXPECT_EQ(w.deleteCurrent(), nullptr);
    w.first();
    EXPECT_EQ(w.deleteCurrent(), &nodes[1]);
    EXPECT_EQ(list.handed, (std::vector<int>{1}));
    EXPECT_EQ(list.itemCount(), 2u);
}

// The link lies inside the item being freed, so clear has to read it before it hands the node
// over.
TEST(LiteLinkedList, ClearWithFreeingDestructItemDeletesEachNodeOnce) {
    std::vector<int> deleted;
    LiteLinkedList<Poly> list;
    for (int v : {1, 2, 3}) list.add(new Poly(v, &deleted));
    list.addFront(new Poly(0, &deleted));
    list.clear();
    EXPECT_EQ(deleted, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(list.itemCount(), 0u);
    EXPECT_EQ(list.firstItem(), nullptr);
}

TEST(LiteLinkedList, TypedWalkerAdjustsForPolymorphicItemsAndDestroyDeletesOnce) {
    std::vector<int> deleted;
    {
        LiteLinkedList<Poly> list;
        for (int v : {1, 2, 3}) list.add(new Poly(v, &deleted));
        LiteLinkedListWalker<Poly> w(list);
        std::vector<int> seen;
        while (Poly* p = w.next()) seen.push_back(p->value);
        EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
        // The last next() returned null but left the cursor on 3, so one step back is 2.
        EXPECT_EQ(w.previous()->value, 2);
        // Deletes 2 and lands on 3. The end of the block then deletes 1 and 3, which gives the
        // order 2, 1, 3 in the log.
        EXPECT_EQ(w.deleteCurrent()->value, 3);
        EXPECT_EQ(deleted, (std::vector<int>{2}));
        EXPECT_EQ(list.firstItem()->value, 1);
        EXPECT_EQ(list.lastItem()->value, 3);
    }
    EXPECT_EQ(deleted, (std::vector<int>{2, 1, 3}));
}

}  // namespace
