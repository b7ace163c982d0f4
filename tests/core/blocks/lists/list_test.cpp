// The allocating list and its walker: cursor moves, extraction and insertion, and ownership of
// items by LinkedList<T>.
#include <gtest/gtest.h>

#include <vector>

#include "lists/linked_list.h"

namespace {

// Exercises the allocating list through walkers, whose cursor stands either on a node or before
// the first one. Items log their value when destroyed, which separates extraction, where the
// caller gets the item back, from deletion, and shows that nothing is deleted twice. After a
// change the tests walk the list in both directions and check the count, so a wrong link or tail
// shows up. A second list kind replaces the deletion hook to show that clear works through
// destructItem.
struct Item {
    explicit Item(int v, std::vector<int>* deleted = nullptr) : value(v), deletedLog(deleted) {}
    // The log must outlive the item. Items made without one are destroyed silently.
    virtual ~Item() {
        if (deletedLog != nullptr) deletedLog->push_back(value);
    }
    int value;
    std::vector<int>* deletedLog;
};

class ListWalkerTest : public ::testing::Test {
protected:
    // The list owns these items from here on; a test that extracts one has to delete it or add it
    // back.
    void SetUp() override {
        for (int v : {1, 2, 3}) list.add(new Item(v, &deleted));
    }
    // Uses a walker of its own, so the cursor under test does not move. A new walker starts before
    // the first node, so the first next() gives the head.
    std::vector<int> values() {
        std::vector<int> out;
        LinkedListWalker<Item> w(list);
        while (Item* i = w.next()) out.push_back(i->value);
        return out;
    }
    std::vector<int> valuesBackwards() {
        std::vector<int> out;
        LinkedListWalker<Item> w(list);
        for (Item* i = w.last(); i != nullptr; i = w.previous()) out.push_back(i->value);
        return out;
    }

    // Declared before list and so destroyed after it: the list's destructor deletes items that
    // still write to this log.
    std::vector<int> deleted;
    LinkedList<Item> list;
};

// With no nodes the cursor cannot leave its place before the first, so every move and the
// extraction return null.
TEST(ListWalkerEmpty, NextReturnsNullAndStaysBeforeFirst) {
    LinkedList<Item> list;
    LinkedListWalker<Item> w(list);
    EXPECT_EQ(w.next(), nullptr);
    EXPECT_EQ(w.current(), nullptr);
    EXPECT_EQ(w.first(), nullptr);
    EXPECT_EQ(w.last(), nullptr);
    EXPECT_EQ(w.previous(), nullptr);
    EXPECT_EQ(w.extractCurrent(), nullptr);
    EXPECT_EQ(list.itemCount(), 0u);
}

// The two ends differ. next() past the tail returns null but stays on 3, while previous() from the
// head leaves the list, so that the following next() gives 1 again.
TEST_F(ListWalkerTest, NextStopsOnLastAndPreviousLeavesHeadToBeforeFirst) {
    LinkedListWalker<Item> w(list);
    EXPECT_EQ(w.next()->value, 1);
    EXPECT_EQ(w.next()->value, 2);
    EXPECT_EQ(w.next()->value, 3);
    EXPECT_EQ(w.next(), nullptr);
    EXPECT_EQ(w.current()->value, 3) << "cursor stays on the last node";
    EXPECT_EQ(w.first()->value, 1);
    EXPECT_EQ(w.previous(), nullptr);
    EXPECT_EQ(w.current(), nullptr);
    EXPECT_EQ(w.next()->value, 1);
    EXPECT_EQ(valuesBackwards(), (std::vector<int>{3, 2, 1}));
}

// After the extraction the cursor is already on the node that followed, here 3, so a loop that
// then called next() would step over it.
TEST_F(ListWalkerTest, ExtractMiddleMovesToFollowingNode) {
    LinkedListWalker<Item> w(list);
    w.next();
    Item* middle = w.next();
    EXPECT_EQ(w.extractCurrent(), middle);
    EXPECT_EQ(w.current()->value, 3);
    EXPECT_EQ(list.itemCount(), 2u);
    EXPECT_EQ(values(), (std::vector<int>{1, 3}));
    EXPECT_EQ(valuesBackwards(), (std::vector<int>{3, 1}));
    EXPECT_TRUE(deleted.empty()) << "extract hands the item back";
    // The list gave up this item, so the test has to free it.
    delete middle;
}

// With no following node the cursor goes before the first, not back to 2.
TEST_F(ListWalkerTest, ExtractLastLeavesCursorBeforeFirstAndFixesTail) {
    LinkedListWalker<Item> w(list);
    Item* tail = w.last();
    EXPECT_EQ(w.extractCurrent(), tail);
    EXPECT_EQ(w.current(), nullptr);
    EXPECT_EQ(w.last()->value, 2);
    // Adding it again gives the item back to the list and shows that the tail had moved to 2: a
    // stale tail would lose the new link.
    list.add(tail);
    EXPECT_EQ(values(), (std::vector<int>{1, 2, 3}));
}

// Deleting moves the cursor as extracting does, from 1 to 2.
TEST_F(ListWalkerTest, DeleteCurrentDestroysTheItemOnce) {
    LinkedListWalker<Item> w(list);
    w.first();
    w.deleteCurrent();
    EXPECT_EQ(deleted, (std::vector<int>{1}));
    EXPECT_EQ(w.current()->value, 2);
    w.top();
    w.deleteCurrent();  // before the first: nothing
    EXPECT_EQ(list.itemCount(), 2u);
}

// insertHere puts the new item after the cursor, or at the head when the cursor is before the
// first, and returns 0 on success. The list grows from 1 2 3 to 0 1 2 3, then 0 1 15 2 3, then
// gets 4 at the end.
TEST_F(ListWalkerTest, InsertHereAtHeadMiddleAndTail) {
    LinkedListWalker<Item> w(list);
    ASSERT_EQ(w.insertHere(new Item(0, &deleted)), 0);  // before the first: at the head
    EXPECT_EQ(w.current(), nullptr);
    w.first();
    w.next();  // on 1
    ASSERT_EQ(w.insertHere(new Item(15, &deleted)), 0);
    EXPECT_EQ(w.current()->value, 1) << "the cursor does not move";
    w.last();
    ASSERT_EQ(w.insertHere(new Item(4, &deleted)), 0);
    EXPECT_EQ(values(), (std::vector<int>{0, 1, 15, 2, 3, 4}));
    EXPECT_EQ(valuesBackwards(), (std::vector<int>{4, 3, 2, 15, 1, 0}));
    EXPECT_EQ(w.last()->value, 4) << "inserted after the last node becomes the tail";
    EXPECT_EQ(list.itemCount(), 6u);
}

// locate compares item pointers and moves the cursor only on a match.
TEST_F(ListWalkerTest, LocateFindsOrLeavesCursor) {
    LinkedListWalker<Item> w(list);
    w.first();
    Item* third = w.last();
    w.first();
    EXPECT_EQ(w.locate(third), third);
    EXPECT_EQ(w.current(), third);
    // Lives on the stack and is never added, so the list cannot delete it.
    Item stranger(9);
    EXPECT_EQ(w.locate(&stranger), nullptr);
    EXPECT_EQ(w.current(), third);
}

// Items go from head to tail, as the order of the log shows.
TEST_F(ListWalkerTest, ClearDeletesEveryItemOnceAndEmpties) {
    list.clear();
    EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.itemCount(), 0u);
    LinkedListWalker<Item> w(list);
    EXPECT_EQ(w.first(), nullptr);
}

TEST(LinkedListOwnership, DestructionDeletesEachItemOnce) {
    std::vector<int> deleted;
    {
        LinkedList<Item> list;
        for (int v : {1, 2, 3}) ASSERT_EQ(list.add(new Item(v, &deleted)), 0);
        list.addFront(nullptr);  // a NULL item is ignored by the deleter
        // The null item has a node and is counted, although nothing is deleted for it.
        EXPECT_EQ(list.itemCount(), 4u);
    }
    EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3}));
}

// A list kind that does not own its items: clear hands each item to destructItem and frees only
// the nodes.
class NonOwningList : public List {
public:
    // Clears here because a virtual call made from the base destructor would no longer reach the
    // override below.
    ~NonOwningList() override { clear(); }
    void destructItem(void* item) override { destructed.push_back(item); }
    std::vector<void*> destructed;
};

// The items live on the stack, so deleting them would be an error; the recorder gets their
// addresses, and a can still be read afterwards.
TEST(ListBase, ClearHandsEachItemToDestructItemOnce) {
    Item a(1), b(2);
    NonOwningList list;
    list.add(&a);
    list.add(&b);
    list.clear();
    EXPECT_EQ(list.destructed, (std::vector<void*>{&a, &b}));
    EXPECT_EQ(list.itemCount(), 0u);
    EXPECT_EQ(a.value, 1);
}

TEST(ListIterate, VisitsHeadToTail) {
    LinkedList<Item> list;
    list.add(new Item(2));
    list.addFront(new Item(1));
    list.add(new Item(3));
    // Static so that the lambda can use it without a capture. It outlives the test, hence the
    // clear before use.
    static std::vector<int> seen;
    seen.clear();
    list.iterate([](Item* i) { seen.push_back(i->value); });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

}  // namespace
