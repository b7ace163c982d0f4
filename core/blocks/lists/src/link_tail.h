#pragma once
// Appending a node, shared by the allocating and the intrusive list: both keep a head, a tail and
// nodes chained forward through `next`.
#include "base/types.h"

namespace lists {

template <typename Node>
void link_at_tail(Node*& head, Node*& tail, u32& count, Node* node) {
    if (tail != nullptr) {
        tail->next = node;
    } else {
        head = node;
    }
    tail = node;
    ++count;
}

}  // namespace lists
