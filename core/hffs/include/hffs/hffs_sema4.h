#pragma once
#include "kernel/kernel.h"

// A mutual-exclusion semaphore with priority inheritance, recursive for its owner.
class HffsSema4 {
public:
    HffsSema4();
    explicit HffsSema4(const char*) : HffsSema4() {}
    ~HffsSema4();
    HffsSema4(const HffsSema4&) = delete;
    HffsSema4& operator=(const HffsSema4&) = delete;
    bool created() const { return sem_ != nullptr; }
    void acquire();
    void release();

private:
    SEM_ID sem_;
};

// Holds an HffsSema4 for a scope.
class HffsSema4Guard {
public:
    explicit HffsSema4Guard(HffsSema4& sema) : sema_(sema) { sema_.acquire(); }
    ~HffsSema4Guard() { sema_.release(); }
    HffsSema4Guard(const HffsSema4Guard&) = delete;
    HffsSema4Guard& operator=(const HffsSema4Guard&) = delete;

private:
    HffsSema4& sema_;
};
