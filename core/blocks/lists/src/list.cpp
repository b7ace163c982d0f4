/*
 * Builds and empties the doubly linked chain, keeping head, tail and count in step. A node is
 * allocated before anything is linked, so a failed allocation leaves the list unchanged.
 */
#include <new>

#include "lists/list.h"

#include "link_tail.h"

int List::add(void* item) {
    // The back link is taken from tail_ here because link_at_tail sets only the forward links.
    auto* node = new (std::nothrow) ListNode{nullptr, tail_, item};
    if (node == nullptr) return 1;
    lists::link_at_tail(head_, tail_, count_, node);
    return 0;
}

int List::addFront(void* item) {
    auto* node = new (std::nothrow) ListNode{head_, nullptr, item};
    if (node == nullptr) return 1;
    if (head_ != nullptr) {
        head_->previous = node;
    } else {
        tail_ = node;
    }
    head_ = node;
    ++count_;
    return 0;
}

void List::clear() {
    ListNode* node = head_;
    // Emptied first so that a destructItem that looks at the list sees it consistent.
    head_ = tail_ = nullptr;
    count_ = 0;
    while (node != nullptr) {
        // Read before the node is freed.
        ListNode* following = node->next;
        destructItem(node->item);
        delete node;
        node = following;
    }
}

void List::iterate(void (*f)(void*)) const {
    for (ListNode* n = head_; n != nullptr; n = n->next) f(n->item);
}
