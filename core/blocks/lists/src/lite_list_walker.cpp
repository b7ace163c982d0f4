/*
 * Steps a cursor through the intrusive list, leaving removal to the node's unlink and end
 * insertions to the list. Going back or extracting walks from the head.
 */
#include "lists/lite_list.h"

LiteListNode* LiteListWalker::next() {
    LiteListNode* target = nextItem();
    if (target != nullptr) current_ = target;
    return target;
}

LiteListNode* LiteListWalker::previous() { return previous(current_); }

LiteListNode* LiteListWalker::previous(LiteListNode* node) {
    // The NULL test is needed: predecessorOf(NULL) would match the tail, whose link is NULL.
    current_ = node == nullptr ? nullptr : list_.predecessorOf(node);
    return current_;
}

LiteListNode* LiteListWalker::extractCurrent() {
    LiteListNode* node = current_;
    if (node == nullptr) return nullptr;
    current_ = node->next;
    node->unlink(list_);
    return node;
}

LiteListNode* LiteListWalker::deleteCurrent() {
    LiteListNode* node = extractCurrent();
    if (node != nullptr) list_.destructItem(node);
    return current_;
}

int LiteListWalker::insertHere(LiteListNode* node) {
    if (current_ == nullptr) return list_.addFront(node);
    // Appending at the tail must go through add, which moves tail_ to the new node.
    if (current_ == list_.tail_) return list_.add(node);
    node->next = current_->next;
    current_->next = node;
    ++list_.count_;
    return 0;
}

LiteListNode* LiteListWalker::locate(LiteListNode* node) {
    for (LiteListNode* n = list_.head_; n != nullptr; n = n->next) {
        if (n == node) return current_ = n;
    }
    return nullptr;
}
