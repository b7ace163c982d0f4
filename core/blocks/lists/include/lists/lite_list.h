#pragma once
// An intrusive singly linked list that never allocates: the items derive from LiteListNode, whose
// link is their first member, and an item is in at most one such list at a time. Not thread-safe:
// the owner serialises access. Typed, owning lists are LiteLinkedList<T> (lite_linked_list.h).
#include "base/types.h"

class LiteList;

struct LiteListNode {
    LiteListNode* next = nullptr;

    // Removes this node from list (found by walking from the head); nothing when it is not there.
    void unlink(LiteList& list);
};

class LiteList {
public:
    LiteList() = default;
    // Does not touch the nodes: an owning list clears itself first.
    virtual ~LiteList() = 0;
    // Called by clear and LiteListWalker::deleteCurrent for each node given up; the base does nothing.
    virtual void destructItem(LiteListNode* node) = 0;

    LiteList(const LiteList&) = delete;
    LiteList& operator=(const LiteList&) = delete;

    // Both always answer 0.
    int add(LiteListNode* node);
    int addFront(LiteListNode* node);
    // destructItem for every node from the head on (each link read before the call, so it may free
    // the node); the list is then empty.
    void clear();
    void iterate(void (*f)(void*)) const;
    LiteListNode* firstItem() const { return head_; }
    LiteListNode* lastItem() const { return tail_; }
    u32 itemCount() const { return count_; }

private:
    friend struct LiteListNode;
    friend class LiteListWalker;
    // The node before node, NULL for the head or a node not in the list.
    LiteListNode* predecessorOf(const LiteListNode* node) const;

    LiteListNode* head_ = nullptr;
    LiteListNode* tail_ = nullptr;
    u32 count_ = 0;
};

inline LiteList::~LiteList() = default;
inline void LiteList::destructItem(LiteListNode*) {}

// A cursor over one LiteList; a NULL cursor stands before the first node. Moving back walks from
// the head.
class LiteListWalker {
public:
    explicit LiteListWalker(LiteList& list) : list_(list) {}

    void top() { current_ = nullptr; }
    LiteListNode* current() const { return current_; }
    // The node after the cursor (the head from before the first), without moving.
    LiteListNode* nextItem() const { return current_ == nullptr ? list_.head_ : current_->next; }
    // Moves to nextItem(); at the end the cursor stays and NULL is returned.
    LiteListNode* next();
    // Moves to the predecessor of the current node (before the first, NULL, from the head).
    LiteListNode* previous();
    // Moves to the predecessor of node (before the first, NULL, when node is the head or absent).
    LiteListNode* previous(LiteListNode* node);
    LiteListNode* first() { return current_ = list_.head_; }
    LiteListNode* last() { return current_ = list_.tail_; }
    // Unlinks the current node and returns it; the cursor passes to the node that followed it.
    // NULL before the first.
    LiteListNode* extractCurrent();
    // extractCurrent, then the list's destructItem of that node; returns the new current node.
    LiteListNode* deleteCurrent();
    // Links node after the cursor (at the head from before the first); the cursor stays. Answers 0.
    int insertHere(LiteListNode* node);
    // Moves to node and returns it; NULL and no move when it is not in the list.
    LiteListNode* locate(LiteListNode* node);

private:
    LiteList& list_;
    LiteListNode* current_ = nullptr;
};
