#pragma once
// Parameter addresses and block keys.
//
// A CISP names one parameter: external class id in bits 24-31, instance in 16-23, subclass in
// 8-15, parameter in 0-7. A block key names one block instance: class id << 8 | instance.
#include "base/types.h"

using CISP = u32;
using BlockKey = u16;

// The empty address: no parameter, an empty wire end, no source.
constexpr CISP CISP_NONE = 0xFFFFFFFFu;
// Ends an instance-node list; also the answer of a failed instance lookup.
constexpr u16 INSTANCE_NODE_NONE = 0xFFFF;

constexpr u8 cisp_class(CISP c) { return static_cast<u8>(c >> 24); }
constexpr u8 cisp_instance(CISP c) { return static_cast<u8>(c >> 16); }
constexpr u8 cisp_subclass(CISP c) { return static_cast<u8>(c >> 8); }
constexpr u8 cisp_parameter(CISP c) { return static_cast<u8>(c); }
constexpr BlockKey cisp_block_key(CISP c) { return static_cast<BlockKey>(c >> 16); }

constexpr CISP make_cisp(u8 class_id, u8 instance, u8 subclass, u8 parameter) {
    return (static_cast<u32>(class_id) << 24) | (static_cast<u32>(instance) << 16) | (static_cast<u32>(subclass) << 8) |
           parameter;
}
constexpr CISP cisp_with_instance(CISP c, u8 instance) {
    return (c & 0xFF00FFFFu) | (static_cast<u32>(instance) << 16);
}

constexpr BlockKey make_block_key(u8 class_id, u8 instance) {
    return static_cast<BlockKey>((class_id << 8) | instance);
}
constexpr u8 block_key_class(BlockKey k) { return static_cast<u8>(k >> 8); }
constexpr u8 block_key_instance(BlockKey k) { return static_cast<u8>(k); }
