#include "json/json.h"

#include <sanitizer/asan_interface.h>
#include <cmath>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

// A node keeps its own name and value; objects keep their members in the order pushed (the web's
// documents promise that order), so children are held in a list rather than a JSON map.
struct JSONNode {
    std::string name;
    char kind = JSON_NODE;  // JSON_NODE, JSON_ARRAY or 0 for a leaf
    nlohmann::json leaf;
    std::vector<std::unique_ptr<JSONNode>> children;

    static void* operator new(std::size_t size);
    static void operator delete(void* node, std::size_t size) noexcept;
};

namespace {

// Documents are built and dropped a node per value (a history page holds thousands): the nodes
// of each thread come back from a short free list of its own rather than from the heap. Nodes in
// the list are poisoned, so the address sanitizer still sees every use of a freed node.
class NodePool {
public:
    static constexpr std::size_t kKept = 4096;
    ~NodePool() {
        while (free_ != nullptr) ::operator delete(take());
    }
    void* take() {
        Free* node = free_;
        ASAN_UNPOISON_MEMORY_REGION(node, sizeof(JSONNode));
        free_ = node->next;
        --kept_;
        return node;
    }
    bool give(void* node) {
        if (kept_ >= kKept) return false;
        free_ = new (node) Free{free_};
        ASAN_POISON_MEMORY_REGION(node, sizeof(JSONNode));
        ++kept_;
        return true;
    }
    bool empty() const { return free_ == nullptr; }

private:
    struct Free {
        Free* next;
    };
    Free* free_ = nullptr;
    std::size_t kept_ = 0;
};

thread_local NodePool t_nodes;

}  // namespace

void* JSONNode::operator new(std::size_t size) {
    return size == sizeof(JSONNode) && !t_nodes.empty() ? t_nodes.take() : ::operator new(size);
}

void JSONNode::operator delete(void* node, std::size_t size) noexcept {
    if (node == nullptr) return;
    if (size != sizeof(JSONNode) || !t_nodes.give(node)) ::operator delete(node);
}

namespace {

void appendUtf8(std::string& out, u32 cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string toUtf8(const json_char* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const json_char* p = text; *p != 0; ++p) {
        u32 cp = *p;
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

JSONNODE* leaf(const json_char* name, nlohmann::json value) {
    auto* node = new JSONNode;
    node->name = toUtf8(name);
    node->kind = 0;
    node->leaf = std::move(value);
    return node;
}

using Serializer = nlohmann::detail::serializer<nlohmann::json>;

// One serializer for the whole document: the library's own number and string forms, written
// straight onto the text (a serializer per value costs more than the value).
void write(const JSONNode& node, Serializer& serializer, std::string& out) {
    if (node.kind == 0) {
        serializer.dump(node.leaf, false, false, 0);
        return;
    }
    const bool object = node.kind == JSON_NODE;
    out += object ? '{' : '[';
    bool first = true;
    for (const auto& child : node.children) {
        if (!first) out += ',';
        first = false;
        if (object) {
            serializer.dump(nlohmann::json(child->name), false, false, 0);
            out += ':';
        }
        write(*child, serializer, out);
    }
    out += object ? '}' : ']';
}

}  // namespace

JSONNODE* json_new(char kind) {
    auto* node = new JSONNode;
    node->kind = kind == JSON_ARRAY ? JSON_ARRAY : JSON_NODE;
    return node;
}

JSONNODE* json_new_a(const json_char* name, const json_char* text) { return leaf(name, toUtf8(text)); }
JSONNODE* json_new_i(const json_char* name, i32 value) { return leaf(name, value); }
JSONNODE* json_new_f(const json_char* name, f64 value) {
    return leaf(name, std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr));
}
JSONNODE* json_new_b(const json_char* name, int value) { return leaf(name, value != 0); }

void json_set_name(JSONNODE* node, const json_char* name) {
    if (node != nullptr) node->name = toUtf8(name);
}

void json_push_back(JSONNODE* parent, JSONNODE* child) {
    std::unique_ptr<JSONNode> owned(child);
    if (parent == nullptr || owned == nullptr || parent->kind == 0) return;
    parent->children.push_back(std::move(owned));
}

json_char* json_write(const JSONNODE* node) {
    std::string text;
    if (node != nullptr) {
        Serializer serializer(nlohmann::detail::output_adapter<char>(text), ' ',
                              nlohmann::json::error_handler_t::replace);
        write(*node, serializer, text);
    }
    // Handed out as 16-bit units of the UTF-8 bytes: the callers narrow it back byte for byte.
    auto* out = new json_char[text.size() + 1];
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
    out[text.size()] = 0;
    return out;
}

void json_free(json_char* text) { delete[] text; }
void json_delete(JSONNODE* node) { delete node; }
