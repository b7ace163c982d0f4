// The text of a parameter address: "Class[.Instance].Subclass.Parameter".
#include "model/instances.h"
#include "model/registry.h"
#include "model/texts.h"

namespace {

constexpr u8 kWiringClass = 0x09;
constexpr u8 kFirstIoModuleClass = 0x8E;
constexpr u8 kLastIoModuleClass = 0x9D;

// Appends into a bounded buffer; always leaves it terminated.
class TextSink {
public:
    TextSink(char16be* buf, std::size_t capacity) : buf_(buf), cap_(capacity) {
        if (cap_ > 0) buf_[0] = 0;
    }
    void put(u16 ch) {
        if (len_ + 1 < cap_) {
            buf_[len_++] = ch;
            buf_[len_] = 0;
        }
    }
    void put_ascii(const char* s) {
        while (*s != 0) put(static_cast<u8>(*s++));
    }
    // Appends a UTF-16BE text from a table; returns its length. Missing texts append nothing.
    std::size_t put_text(const u8* text) {
        std::size_t n = 0;
        for (; text != nullptr && load_be<u16>(text + 2 * n) != 0; ++n) put(load_be<u16>(text + 2 * n));
        return n;
    }
    void put_decimal(unsigned v) {
        char digits[12];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) put(static_cast<u8>(digits[--n]));
    }
    void drop(std::size_t n) {
        len_ = n > len_ ? 0 : len_ - n;
        if (cap_ > 0) buf_[len_] = 0;
    }

private:
    char16be* buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

}  // namespace

char16be* cisp_to_text(CISP cisp, char16be* buf, std::size_t capacity) {
    TextSink out(buf, capacity);
    const u8 cls = cisp_class(cisp);
    const u8 index = class_index(cls);
    if (index == CLASS_TRANSLATE_NONE) {
        out.put_ascii("Wrong C");
        return buf;
    }
    const ClassInfo* info = cl[index].info;
    const u8 lang = current_language();
    const std::size_t name_len = out.put_text(class_text(index, info->name, lang));
    if (cls >= kFirstIoModuleClass && cls <= kLastIoModuleClass && name_len > 0) {
        // the sixteen module classes share one name; its last character becomes the module number
        out.drop(1);
        out.put_decimal(cls - (kFirstIoModuleClass - 1));
    }
    const u8 inst = cisp_instance(cisp);
    if (cl[index].max_instances > 1) {
        out.put('.');
        if (info->instance_names != nullptr && inst < info->named_instances) {
            out.put_text(class_text(index, info->instance_names[inst], lang));
        } else {
            out.put_decimal(inst + 1u);
        }
    }
    out.put('.');
    const u8 sub = cisp_subclass(cisp);
    if (sub >= info->subclass_count || info->subclasses == nullptr) {
        out.put_ascii("Wrong S");
        return buf;
    }
    out.put_text(class_text(index, info->subclasses[sub].name, lang));
    out.put('.');
    // every wire carries the same two parameter names, those of the first wire subclass
    const SubClassDescriptor& names =
        (cls == kWiringClass && info->subclass_count > 1) ? info->subclasses[1] : info->subclasses[sub];
    const u8 par = cisp_parameter(cisp);
    if (names.parameters == nullptr || par >= names.count) {
        out.put_ascii("Wrong S");
        return buf;
    }
    out.put_text(class_text(index, names.parameters[par].name_id(), lang));
    return buf;
}
