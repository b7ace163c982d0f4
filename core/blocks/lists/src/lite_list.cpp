/*
 * Links caller-supplied nodes into a singly linked chain, so adding cannot fail for lack of
 * memory. Removing a node other than the head costs a walk to find its predecessor.
 */
#include "lists/lite_list.h"

#include "link_tail.h"

int LiteList::add(LiteListNode* node) {
    // The tail's link must be NULL, and a node extracted from a list still carries its old one.
    node->next = nullptr;
    lists::link_at_tail(head_, tail_, count_, node);
    return 0;
}

int LiteList::addFront(LiteListNode* node) {
    node->next = head_;
    head_ = node;
    if (tail_ == nullptr) tail_ = node;
    ++count_;
    return 0;
}

void LiteList::clear() {
    LiteListNode* node = head_;
    head_ = tail_ = nullptr;
    count_ = 0;
    while (node != nullptr) {
        LiteListNode* following = node->next;
        destructItem(node);
        node = following;
    }
}

void LiteList::iterate(void (*f)(void*)) const {
    for (LiteListNode* n = head_; n != nullptr; n = n->next) f(n);
}

LiteListNode* LiteList::predecessorOf(const LiteListNode* node) const {
    for (LiteListNode* n = head_; n != nullptr; n = n->next) {
        if (n->next == node) return n;
    }
    return nullptr;
}

void LiteListNode::unlink(LiteList& list) {
    // Stays NULL when the head is removed, so taking out the only node leaves tail_ NULL too.
    LiteListNode* before = nullptr;
    if (list.head_ == this) {
        list.head_ = next;
    } else {
        before = list.predecessorOf(this);
        if (before == nullptr) return;  // not in this list
        before->next = next;
    }
    if (list.tail_ == this) list.tail_ = before;
    --list.count_;
}
