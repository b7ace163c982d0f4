#pragma once
// Typed, owning lists over LiteList for items derived from LiteListNode: the list deletes its
// items when cleared, when a walker deletes one and when it is destroyed. The casts adjust for
// items whose node is not at their start (a polymorphic item's node follows its vtable pointer).
#include <type_traits>

#include "lists/lite_list.h"

template <typename T>
class LiteLinkedList : public LiteList {
public:
    LiteLinkedList() = default;
    ~LiteLinkedList() override { clear(); }

    void destructItem(LiteListNode* node) override { delete toItem(node); }

    int add(T* item) { return LiteList::add(item); }
    int addFront(T* item) { return LiteList::addFront(item); }
    T* firstItem() const { return toItem(LiteList::firstItem()); }
    T* lastItem() const { return toItem(LiteList::lastItem()); }
    void iterate(void (*f)(T*)) const {
        for (LiteListNode* n = LiteList::firstItem(); n != nullptr; n = n->next) f(toItem(n));
    }

    static T* toItem(LiteListNode* node) {
        static_assert(std::is_base_of_v<LiteListNode, T>, "items of a LiteLinkedList derive from LiteListNode");
        return static_cast<T*>(node);
    }
};

template <typename T>
class LiteLinkedListWalker : public LiteListWalker {
public:
    explicit LiteLinkedListWalker(LiteLinkedList<T>& list) : LiteListWalker(list) {}

    T* current() const { return cast(LiteListWalker::current()); }
    T* nextItem() const { return cast(LiteListWalker::nextItem()); }
    T* next() { return cast(LiteListWalker::next()); }
    T* previous() { return cast(LiteListWalker::previous()); }
    T* first() { return cast(LiteListWalker::first()); }
    T* last() { return cast(LiteListWalker::last()); }
    T* extractCurrent() { return cast(LiteListWalker::extractCurrent()); }
    T* deleteCurrent() { return cast(LiteListWalker::deleteCurrent()); }
    int insertHere(T* item) { return LiteListWalker::insertHere(item); }
    T* locate(T* item) { return cast(LiteListWalker::locate(item)); }

private:
    static T* cast(LiteListNode* node) { return LiteLinkedList<T>::toItem(node); }
};
