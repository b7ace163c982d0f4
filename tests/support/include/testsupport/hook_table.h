/*
 * Flattens a hook table into a list of HookEntry records, using types alone, with the shape of the
 * table settled at compile time. walkHookTable() chooses by type: a pointer or std::function
 * becomes one record, while an array or aggregate is taken apart and each part goes back through
 * the same function. For an aggregate, members() supplies the member count and entries() uses it
 * to bind the members as a tuple of references, so the recorded addresses are those inside the
 * caller's table. The only state passed along the recursion is the caller's vector, which is
 * appended to. A specialisation of HookTableMembers must be declared before the first walk of its
 * table.
 */
#pragma once
// Walks every entry of a hook table without naming it, so that an entry added to the table later is
// walked too: function pointers and object pointers are entries, nested tables and arrays of them
// are walked in turn, plain data (ports, counts) is skipped. A table is an aggregate; its entries
// are found by counting the initialisers it takes. A table holding an array says how many members
// it has (HookTableMembers); a wrong count does not compile.
#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace testsupport {

// Specialise this with the true member count for a table that holds an array. Counting goes wrong
// there because no initialiser converts to a whole array, so brace elision gives each element one
// of its own: a function pointer followed by an array of three counts as 4, while a structured
// binding needs 2 names.
template <typename T>
struct HookTableMembers {
    // Zero can serve as the "not stated" mark because entries() refuses a table with no members
    // anyway.
    static constexpr std::size_t count = 0;  // 0: counted
};

namespace hook_table_detail {

// Stands in for one initialiser of whatever type the member at that position has. The conversion
// is implicit because aggregate members are copy-initialised, which an explicit conversion would
// not satisfy. A nested table takes one such value as a whole, so it counts as one member of the
// outer table.
struct AnyEntry {
    template <typename T>
    operator T() const;  // only named in unevaluated operands
};

// Grows the list of initialisers by one until T no longer accepts it. For a table of two pointers,
// lists of one and two compile and a list of three is refused, so the result is 2. Short lists are
// valid on the way up because an aggregate may leave its trailing members without an initialiser.
template <typename T, typename... A>
consteval std::size_t countedMembers() {
    // Inside a template, the requires expression turns an ill-formed initialisation into false
    // instead of a compile error, and if constexpr keeps the recursion from being instantiated
    // past that point.
    if constexpr (requires { T{A{}..., AnyEntry{}}; }) {
        return countedMembers<T, A..., AnyEntry>();
    } else {
        // The pack holds the longest list that was accepted; the extra initialiser just refused is
        // not part of it.
        return sizeof...(A);
    }
}

// A stated count takes precedence, and the counting is then not even instantiated.
template <typename T>
consteval std::size_t members() {
    if constexpr (HookTableMembers<T>::count != 0) {
        return HookTableMembers<T>::count;
    } else {
        return countedMembers<T>();
    }
}

// A structured binding needs its names written out, so each member count has a branch of its own
// below. The macro uses the parameter name `table` of entries() and brings its own braces. Binding
// with auto& and returning std::tie keeps references to the original members, const when the table
// is const; they are valid only as long as the table is.
#define QM_TIE_ENTRIES(...)           \
    {                                 \
        auto& [__VA_ARGS__] = table;  \
        return std::tie(__VA_ARGS__); \
    }

// The table's members as a tuple of references.
template <typename T>
auto entries(T& table) {
    // The walk passes a const table, so the qualifier is removed first; otherwise a specialisation
    // of HookTableMembers for the plain type would not match.
    constexpr std::size_t N = members<std::remove_cv_t<T>>();
    // The upper bound matches the last branch below. A table of 49 members needs both a new branch
    // and a higher bound.
    static_assert(N > 0 && N <= 48, "a hook table of 1 to 48 members");
    // This empty first branch lets every real one have the same `else if` form. Only the branch
    // for N is instantiated, so bindings with another number of names do not break the build and
    // the auto return type is deduced from a single return.
    if constexpr (false) {
    } else if constexpr (N == 1)
        QM_TIE_ENTRIES(e0)
    else if constexpr (N == 2)
        QM_TIE_ENTRIES(e0, e1)
    else if constexpr (N == 3)
        QM_TIE_ENTRIES(e0, e1, e2)
    else if constexpr (N == 4)
        QM_TIE_ENTRIES(e0, e1, e2, e3)
    else if constexpr (N == 5)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4)
    else if constexpr (N == 6)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5)
    else if constexpr (N == 7)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6)
    else if constexpr (N == 8)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7)
    else if constexpr (N == 9)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8)
    else if constexpr (N == 10)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9)
    else if constexpr (N == 11)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10)
    else if constexpr (N == 12)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11)
    else if constexpr (N == 13)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12)
    else if constexpr (N == 14)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13)
    else if constexpr (N == 15)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14)
    else if constexpr (N == 16)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15)
    else if constexpr (N == 17)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16)
    else if constexpr (N == 18)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17)
    else if constexpr (N == 19)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18)
    else if constexpr (N == 20)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19)
    else if constexpr (N == 21)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20)
    else if constexpr (N == 22)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21)
    else if constexpr (N == 23)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22)
    else if constexpr (N == 24)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23)
    else if constexpr (N == 25)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24)
    else if constexpr (N == 26)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25)
    else if constexpr (N == 27)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26)
    else if constexpr (N == 28)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27)
    else if constexpr (N == 29)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28)
    else if constexpr (N == 30)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29)
    else if constexpr (N == 31)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30)
    else if constexpr (N == 32)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31)
    else if constexpr (N == 33)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32)
    else if constexpr (N == 34)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33)
    else if constexpr (N == 35)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34)
    else if constexpr (N == 36)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35)
    else if constexpr (N == 37)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36)
    else if constexpr (N == 38)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37)
    else if constexpr (N == 39)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38)
    else if constexpr (N == 40)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38, e39)
    else if constexpr (N == 41)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38, e39,
                       e40)
    else if constexpr (N == 42)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38, e39,
                       e40, e41)
    else if constexpr (N == 43)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38, e39,
                       e40, e41, e42)
    else if constexpr (N == 44)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38, e39,
                       e40, e41, e42, e43)
    else if constexpr (N == 45)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38, e39,
                       e40, e41, e42, e43, e44)
    else if constexpr (N == 46)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38, e39,
                       e40, e41, e42, e43, e44, e45)
    else if constexpr (N == 47)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38, e39,
                       e40, e41, e42, e43, e44, e45, e46)
    else if constexpr (N == 48)
        QM_TIE_ENTRIES(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
                       e21, e22, e23, e24, e25, e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38, e39,
                       e40, e41, e42, e43, e44, e45, e46, e47)
}

#undef QM_TIE_ENTRIES

// std::function needs its own test because it is a class but not an aggregate, so the walk would
// otherwise pass over it without a record.
template <typename T>
struct IsFunction : std::false_type {};
// Matches every signature S, but only the unqualified type; walkHookTable() strips const and
// references before asking.
template <typename S>
struct IsFunction<std::function<S>> : std::true_type {};

// Gives a readable name for messages. typeid ignores top-level const, so a const entry is named
// like a plain one.
template <typename T>
std::string typeName() {
    int status = 0;
    // With a null output buffer the demangler allocates the result with malloc, which makes this
    // function its owner.
    char* readable = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
    // Falls back to the mangled name when demangling fails. The text is copied into the string
    // before the buffer is released.
    std::string name = status == 0 && readable != nullptr ? readable : typeid(T).name();
    // Must be free, not delete, to match malloc; after a failed demangling the pointer is null and
    // free does nothing.
    std::free(readable);
    return name;
}

}  // namespace hook_table_detail

// An entry of a walked table: where it lies, whether it is empty, and its type.
struct HookEntry {
    // The address of the slot in the table, not of the function or object it refers to, so it is
    // set for empty entries too and two slots with the same target stay distinct.
    const void* address;
    // True for a null pointer or a std::function without a target.
    bool empty;
    std::string type;
};

// Every entry of the table, nested tables and arrays included, in order.
template <typename T>
void walkHookTable(const T& table, std::vector<HookEntry>* out) {
    using namespace hook_table_detail;
    using U = std::remove_cvref_t<T>;
    // Pointers are tested first and end the recursion: an object pointer is recorded as an entry,
    // and what it points to is not walked.
    if constexpr (std::is_pointer_v<U>) {
        out->push_back({&table, table == nullptr, typeName<U>()});
    } else if constexpr (IsFunction<U>::value) {
        // A std::function converts to false when it holds no target, so the negation means empty.
        out->push_back({&table, !table, typeName<U>()});
    } else if constexpr (std::is_array_v<U>) {
        // Elements are walked by reference in index order, so each keeps its own address. An array
        // of plain numbers adds nothing, since its elements match no branch.
        for (const auto& element : table) walkHookTable(element, out);
    } else if constexpr (std::is_class_v<U> && std::is_aggregate_v<U>) {
        // The comma fold runs left to right, which keeps the records in declaration order. A
        // member that fits none of the four tests, such as an integer, an enum or a non-aggregate
        // class, leaves no record.
        std::apply([&](const auto&... entry) { (walkHookTable(entry, out), ...); }, entries(table));
    }
}

}  // namespace testsupport
