#pragma once
// Resolution of a parameter address to its class, descriptor and instance data, validating every
// field, and of reference words to addresses.
#include "base/types.h"
#include "model/cisp.h"
#include "model/descriptors.h"

struct ResolvedParam {
    const ClassInfo* info;
    const ParameterDescriptor* desc;
    u8 class_id;
    u8 instance;
    u8* ram;  // the instance's RAM area
    u8* nv;   // the instance's NV area
};

// False (and out untouched) when the class is unknown or the instance, subclass or parameter lies
// beyond its count.
bool resolve_cisp(CISP cisp, ResolvedParam* out);
// Address of a reference word: RAM or NV data of the instance, the class's constants or the shared
// constants; null when the reference points outside its area (or to a class without constants).
// REF_ASK_LIMITS is not a reference here: the caller asks the Limits entry.
const u8* resolve_reference(const ResolvedParam& p, u16 ref);
