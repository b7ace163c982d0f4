/*
 * Moves a cursor along the list and edits the chain at that point, updating the list's ends and
 * count directly. Removing nodes by another route can leave the cursor pointing at freed memory.
 */
#include <new>

#include "lists/list.h"

void* ListWalker::next() {
    ListNode* target = current_ == nullptr ? list_.head_ : current_->next;
    if (target == nullptr) return nullptr;
    current_ = target;
    return current_->item;
}

void* ListWalker::previous() {
    if (current_ == nullptr) return nullptr;
    current_ = current_->previous;
    return current();
}

void* ListWalker::first() {
    current_ = list_.head_;
    return current();
}

void* ListWalker::last() {
    current_ = list_.tail_;
    return current();
}

void* ListWalker::extractCurrent() {
    ListNode* node = current_;
    if (node == nullptr) return nullptr;
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        list_.head_ = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        list_.tail_ = node->previous;
    }
    --list_.count_;
    // The cursor moves on before the node is freed. After the last node is extracted it is NULL,
    // so a following next() starts again at the head.
    current_ = node->next;
    void* item = node->item;
    delete node;
    return item;
}

void ListWalker::deleteCurrent() {
    if (current_ == nullptr) return;
    // The item is already out of the list when destructItem runs.
    list_.destructItem(extractCurrent());
}

int ListWalker::insertHere(void* item) {
    // Both ends go through the list so that head_ and tail_ are updated; past these two cases
    // current_->next cannot be NULL.
    if (current_ == nullptr) return list_.addFront(item);
    if (current_ == list_.tail_) return list_.add(item);
    auto* node = new (std::nothrow) ListNode{current_->next, current_, item};
    if (node == nullptr) return 1;
    current_->next->previous = node;
    current_->next = node;
    ++list_.count_;
    return 0;
}

void* ListWalker::locate(void* item) {
    for (ListNode* n = list_.head_; n != nullptr; n = n->next) {
        if (n->item == item) {
            current_ = n;
            return item;
        }
    }
    return nullptr;
}
