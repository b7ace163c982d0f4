/*
 * Drives one instance of a block class for a test: set() writes parameters, run() calls the
 * class's execute entry and get() reads values back, each aimed at the instance chosen at
 * construction.
 */
#include "testsupport/block_class.h"

#include <gtest/gtest.h>

#include "model/descriptors.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/param_access.h"
#include "param/write.h"

namespace testsupport {
namespace {
constexpr u8 kSourceTest = 0;
constexpr u8 kConnectionInternal = 0;
}  // namespace

BlockRun::BlockRun(u8 classId, u8 instance) : classId_(classId), instance_(instance) {
    EXPECT_NE(class_info(classId), nullptr) << "no class 0x" << std::hex << int{classId};
    EXPECT_LT(instance, GetMaxInstances(classId));
}

CISP BlockRun::at(CISP instance0) const { return cisp_with_instance(instance0, instance_); }

// Converts to the parameter's own type first; a failed conversion returns false and writes
// nothing.
bool BlockRun::set(CISP param, f32 value) {
    ParamValue in;
    in.f32v = value;
    ParamValue out;
    if (param::convert_value(in, PT_F32, PA_Get_Type(at(param)), &out) != 0) return false;
    set(param, out);
    return true;
}

void BlockRun::set(CISP param, const ParamValue& value) {
    write_param_value_conn(at(param), value, kSourceTest, 0, 1, kConnectionInternal);
}

// The assertions return from this function only: a class with no execute entry marks the test
// failed, but the caller goes on. Zero cycles calls nothing.
void BlockRun::run(int cycles, u8 mode) {
    const ClassInfo* info = class_info(classId_);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->execute, nullptr) << "the class has no execute entry";
    for (int k = 0; k < cycles; ++k) info->execute(mode, ram(), nv(), info->nv, instance_);
}

f32 BlockRun::get(CISP param) const { return PA_Get_Value(at(param)); }

u8* BlockRun::ram() const { return exe_get_RAM_data(make_block_key(classId_, instance_)); }

u8* BlockRun::nv() const { return exe_get_nv_data(make_block_key(classId_, instance_)); }

}  // namespace testsupport
