/*
 * Puts a typed face on the untyped list and its cursor: items go in as T*, are stored as void* and
 * are cast back on the way out. The list owns what it holds, while an item taken out with
 * extractCurrent passes to the caller.
 */
#pragma once
// Typed, owning lists over List: items are deleted (through their virtual destructor) when
// cleared, when deleted by a walker and when the list is destroyed.
#include <type_traits>

#include "lists/list.h"

template <typename T>
class LinkedList : public List {
public:
    LinkedList() = default;
    // Clearing must happen here: by the time the base destructor runs, destructItem no longer
    // resolves to this class and the items would leak.
    ~LinkedList() override { clear(); }

    void destructItem(void* item) override {
        static_assert(std::has_virtual_destructor_v<T>, "items are deleted through their virtual destructor");
        delete static_cast<T*>(item);
    }

    int add(T* item) { return List::add(item); }
    int addFront(T* item) { return List::addFront(item); }
    void iterate(void (*f)(T*)) const {
        // The link is read after f returns, so f must not remove the node being visited.
        for (ListNode* n = head(); n != nullptr; n = n->next) f(static_cast<T*>(n->item));
    }
};

template <typename T>
class LinkedListWalker : public ListWalker {
public:
    explicit LinkedListWalker(LinkedList<T>& list) : ListWalker(list) {}

    T* current() const { return static_cast<T*>(ListWalker::current()); }
    T* next() { return static_cast<T*>(ListWalker::next()); }
    T* previous() { return static_cast<T*>(ListWalker::previous()); }
    T* first() { return static_cast<T*>(ListWalker::first()); }
    T* last() { return static_cast<T*>(ListWalker::last()); }
    T* extractCurrent() { return static_cast<T*>(ListWalker::extractCurrent()); }
    int insertHere(T* item) { return ListWalker::insertHere(item); }
    T* locate(T* item) { return static_cast<T*>(ListWalker::locate(item)); }
};
