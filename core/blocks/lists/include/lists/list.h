#pragma once
// A doubly linked list of item pointers whose nodes the list allocates, and its walker. Not
// thread-safe: the owner serialises access. Concrete lists are LinkedList<T> (linked_list.h).
#include "base/types.h"

struct ListNode {
    ListNode* next;
    ListNode* previous;
    void* item;
};

class List {
public:
    List() = default;
    // Touches neither items nor nodes: an owning list clears itself first.
    virtual ~List() = 0;
    // Called by clear and ListWalker::deleteCurrent for each item given up.
    virtual void destructItem(void* item) = 0;

    List(const List&) = delete;
    List& operator=(const List&) = delete;

    // 0 done, 1 when the node could not be allocated.
    int add(void* item);
    int addFront(void* item);
    // destructItem for every item from the head on, every node freed; the list is then empty.
    void clear();
    void iterate(void (*f)(void*)) const;
    u32 itemCount() const { return count_; }

protected:
    ListNode* head() const { return head_; }

private:
    friend class ListWalker;
    ListNode* head_ = nullptr;
    ListNode* tail_ = nullptr;
    u32 count_ = 0;
};

inline List::~List() = default;
inline void List::destructItem(void*) {}

// A cursor over one List; a NULL cursor stands before the first node.
class ListWalker {
public:
    explicit ListWalker(List& list) : list_(list) {}

    void top() { current_ = nullptr; }
    void* current() const { return current_ != nullptr ? current_->item : nullptr; }
    // Moves to the following node (the head from before the first); at the last node the cursor
    // stays and NULL is returned.
    void* next();
    // Moves back one node; from the head to before the first (NULL).
    void* previous();
    void* first();
    void* last();
    // Unlinks and frees the current node; the cursor passes to the node that followed it (before
    // the first when there is none). Returns the item, NULL when before the first.
    void* extractCurrent();
    // extractCurrent, then the list's destructItem of the item.
    void deleteCurrent();
    // A new node after the cursor (at the head from before the first); the cursor stays. 0 or 1.
    int insertHere(void* item);
    // Moves to the first node holding item and returns it; NULL and no move when absent.
    void* locate(void* item);

private:
    List& list_;
    ListNode* current_ = nullptr;
};
